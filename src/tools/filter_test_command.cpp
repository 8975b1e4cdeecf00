// mavoctl filter test: a message file through the current schema's filters,
// as a session of that protocol would filter it, without a server.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

#include "filter/filter_list.h"
#include "message/mail_message.h"
#include "tools/args.h"
#include "tools/commands.h"
#include "tools/names.h"
#include "tools/settings_session.h"

namespace {

// Mail files on Linux usually end their lines in LF alone; the message model
// knows only CR LF.
std::string ToCrLf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            out += '\r';
        }
        out += text[i];
    }
    return out;
}

std::string ToLf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            out += text[i];
        }
    }
    return out;
}

// Messages are read whole; anything this large is not a mail to try filters on.
constexpr size_t kMaxMessage = 64 * 1024 * 1024;

// The whole message from a file, or from standard input for "-".
std::string ReadMessage(const std::string& path) {
    const bool standardInput = path == "-";
    const std::string name = standardInput ? "standard input" : path;
    int fd = standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw CUsageError("cannot read " + name + ": " + std::strerror(errno));
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            if (!standardInput) {
                ::close(fd);
            }
            throw CUsageError("cannot read " + name + ": " + std::strerror(error));
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > kMaxMessage) {
            if (!standardInput) {
                ::close(fd);
            }
            throw CUsageError(name + " is larger than 64 MiB");
        }
    }
    if (!standardInput) {
        ::close(fd);
    }
    return text;
}

}  // namespace

std::string FilterMessageText(const std::string& text, int32_t protocol, bool* skippedLogs) {
    const bool lfOnly = text.find("\r\n") == std::string::npos;
    CFilterList list;
    list.Load();
    // A test must not write to the filters' log files.
    bool logging = false;
    for (const auto& filter : list.Filters()) {
        if (auto* header = dynamic_cast<CHeaderFilter*>(filter.get())) {
            logging = logging || (header->m_nFlags & FF_LOG) != 0;
            header->m_nFlags &= ~FF_LOG;
        }
    }
    if (skippedLogs) {
        *skippedLogs = logging;
    }
    std::srand(static_cast<unsigned>(std::time(nullptr)));

    CMailMessage message;
    message.Parse(lfOnly ? ToCrLf(text) : text);
    list.ApplyToMessage(message, protocol);
    std::string result = message.ToString();
    return lfOnly ? ToLf(result) : result;
}

int RunFilterTest(CArgs& args) {
    args.Allow({"protocol", "schema"});
    const int32_t protocol = ParseFilterProtocol(args.Required("protocol"));
    const std::string path = args.Next("message file (- for standard input)");
    args.ExpectEnd();

    const std::string text = ReadMessage(path);
    if (text.find('\0') != std::string::npos) {
        throw CUsageError(path + " holds a zero byte; mail text has none");
    }
    CSettingsSession settings(args);
    bool logging = false;
    std::string result = FilterMessageText(text, protocol, &logging);
    if (logging) {
        std::cerr << "mavoctl: log files are not written by a test\n";
    }
    std::cout << result;
    return 0;
}
