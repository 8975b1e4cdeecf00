// Parse and rebuild of header blocks, the filter list on a typical block, and
// the field reader over stored values.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "filter/filter_list.h"
#include "filter/mixed_filters.h"
#include "message/mail_message.h"
#include "util/text.h"

namespace {

std::string HeaderBlock(size_t bytes) {
    const char* names[] = {"Received", "X-Spam-Level", "Subject", "X-Mailer", "X-Custom"};
    std::string block;
    for (int i = 0; block.size() < bytes; ++i) {
        block += std::string(names[i % 5]) + ": value " + std::to_string(i) + " with some text\r\n";
        if (i % 9 == 0)
            block += "\tcontinued on a folded line\r\n";
    }
    return block + "\r\nbody\r\n";
}

// Turns each '|' of a readable filter value into the first character of kFieldSeparator, the form
// the filter list and field reader take.
std::string Stored(std::string text) {
    std::replace(text.begin(), text.end(), '|', kFieldSeparator[0]);
    return text;
}

void BM_ParseRebuild(benchmark::State& state) {
    // The argument is in kilobytes: Arg(4) builds a block of at least 4096 bytes.
    const std::string text = HeaderBlock(static_cast<size_t>(state.range(0)) * 1024);
    for (auto _ : state) {
        CMailMessage message;
        message.Parse(text);
        benchmark::DoNotOptimize(message.ToString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseRebuild)->Arg(1)->Arg(4)->Arg(64);

void BM_FilterListOnFourKilobytes(benchmark::State& state) {
    const std::string text = HeaderBlock(4 * 1024);
    // The list is built once, outside the timed loop. Each iteration parses a fresh message, so
    // every run of the filters starts from the same block.
    CFilterList list;
    for (const char* value : kMixedFilters) {
        list.AddItemText(Stored(value));
    }
    for (auto _ : state) {
        CMailMessage message;
        message.Parse(text);
        list.ApplyToMessage(message, PROTO_POP3);
        benchmark::DoNotOptimize(message.ToString());
    }
}
BENCHMARK(BM_FilterListOnFourKilobytes);

void BM_FieldReader(benchmark::State& state) {
    const std::string value = Stored("0|1|3|^X-Spam-Subject$|X-Tag:|16|/home/user/mavo.log|#|1");
    for (auto _ : state) {
        // The reader is constructed inside the loop, so its setup is timed along with reading all
        // nine fields.
        CFieldReader reader(value, kFieldSeparator);
        std::string field;
        while (reader.NextField(field))
            benchmark::DoNotOptimize(field);
    }
}
BENCHMARK(BM_FieldReader);

}  // namespace

BENCHMARK_MAIN();
