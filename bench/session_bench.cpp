// One SMTP transaction through the dialogue handler, the proxy's own work per
// submitted message without the scheduling noise of real peers: the session
// sits between two socket pairs, and each block is handed to it as one read
// would be. The end-line search over mail-like text on its own.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "filter/filter_list.h"
#include "filter/mixed_filters.h"
#include "net/listen_socket.h"
#include "net/server_list.h"
#include "session/mail_session.h"
#include "util/text.h"
#include "session/test_owner.h"

namespace {

// Same conversion as the message benchmark: every '|' becomes kFieldSeparator's first character.
std::string Stored(std::string text) {
    for (char& c : text) {
        if (c == '|')
            c = kFieldSeparator[0];
    }
    return text;
}

// Lines like the benchmark mail's, each ending in a full stop.
std::string Body(size_t bytes) {
    // Numbers from 100000 give every line the same six-digit start. No line is a lone ".", so the
    // end marker appears only where Message adds it.
    std::string body;
    for (int i = 0; body.size() < bytes; ++i)
        body += std::to_string(100000 + i) +
                " The quick brown fox jumps over the lazy dog, line after line.\r\n";
    return body;
}

// The body ends in CRLF, so appending ".\r\n" gives the "\r\n.\r\n" that ends DATA.
std::string Message(size_t bodyBytes) {
    return "Return-Path: <sender@example.org>\r\n"
           "Received: from relay.example.org (relay.example.org [192.0.2.1])\r\n"
           "\tby mx.example.net with ESMTP id 1;\r\n"
           "Message-ID: <msg1@example.org>\r\nFrom: Sender <sender@example.org>\r\n"
           "To: Alice <alice@example.net>\r\nSubject: #tag1 weekly report @label\r\n"
           "Date: Mon, 2 Jan 2023 10:00:01 +0000\r\nX-Spam-Level: ***\r\n"
           "X-Mailer: Bench Mailer 1.0\r\nX-Original-To: alice@example.net\r\n"
           "X-Tracking-Id: 7919\r\nList-Id: <bench.example.org>\r\n\r\n" +
           Body(bodyBytes) + ".\r\n";
}

// Reads until the nonblocking socket is empty, so what the session wrote does not pile up across
// iterations and fill the buffer.
void Drain(int fd) {
    char buffer[65536];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

void BM_SmtpTransaction(benchmark::State& state) {
    setenv("MAVO_RUNTIME_DIR", "/nonexistent/mavo-bench", 1);
    CFilterList& filters = LoadFilterList();
    filters.Clear();
    for (const char* stored : kMixedFilters) {
        // The same twenty filters for outgoing mail.
        std::string text = Stored(stored);
        // The character just after the first separator is set to '0', matching the protocol 0 of
        // the server entry below.
        const size_t protocol = text.find(kFieldSeparator[0]) + 1;
        text[protocol] = '0';
        filters.Add(ParseFilter(text));
    }
    CListenSocket listener(nullptr, nullptr);
    CServerEntry entry;
    entry.m_nProtocol = 0;
    std::unique_ptr<CProxyConnection> session = CreateSession(SharedTestOwner(), listener, entry);
    // The unchecked cast relies on a protocol-0 entry producing a CMailSession.
    auto* smtp = static_cast<CMailSession*>(session.get());
    int client[2], server[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, client) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, server) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    // The session owns the [0] ends; the benchmark keeps the [1] ends, reads them empty and closes
    // them at the end.
    smtp->AttachForTest(client[0], server[0]);
    const std::string message = Message(static_cast<size_t>(state.range(0)));
    CConnSocket* from = smtp->ClientSocket();
    CConnSocket* to = smtp->ServerSocket();
    // The server speaks first; every later reply answers a command.
    smtp->ProcessData(to, "220 bench\r\n");
    // Each iteration is one whole transaction, from MAIL FROM to the final 250, so the session is
    // between messages again when the next one starts.
    for (auto _ : state) {
        smtp->ProcessData(from, "MAIL FROM:<sender@example.org>\r\n");
        smtp->ProcessData(to, "250 2.1.0 Ok\r\n");
        smtp->ProcessData(from, "RCPT TO:<alice@example.net>\r\n");
        smtp->ProcessData(to, "250 2.1.5 Ok\r\n");
        smtp->ProcessData(from, "DATA\r\n");
        smtp->ProcessData(to, "354 End data with <CR><LF>.<CR><LF>\r\n");
        // The whole message, terminator included, is handed over as a single read.
        smtp->ProcessData(from, message);
        smtp->ProcessData(to, "250 2.0.0 Ok\r\n");
        Drain(client[1]);
        Drain(server[1]);
    }
    // If the session is still in a message or awaits replies, the scripted commands and answers
    // fell out of step, and the numbers would not measure a transaction.
    if (smtp->m_bInMessage || smtp->PendingReplies() != 0)
        state.SkipWithError("the message did not end");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
    // Teardown order: the session first, then the benchmark's socket ends, then the filter list it
    // was loaded with.
    session.reset();
    close(client[1]);
    close(server[1]);
    DestroyFilterList();
}
BENCHMARK(BM_SmtpTransaction)->Arg(10000)->Arg(60000);

void BM_FindAfterEndLine(benchmark::State& state) {
    const std::string text = Body(static_cast<size_t>(state.range(0)));
    // Body holds no "\r\n.\r\n", so every call scans the whole text, the worst case of the search.
    for (auto _ : state)
        benchmark::DoNotOptimize(CProxyConnection::FindAfter("\r\n.\r\n", text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FindAfterEndLine)->Arg(10000)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
