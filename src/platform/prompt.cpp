/*
 * Shows a message as one line on the error stream. For the yes/no style it also asks on the
 * terminal and reads a one-line answer. ShowMessageBox opens the terminal and passes it to
 * ShowMessageBoxOn, which takes all its descriptors as parameters. Only an answer whose first
 * non-blank byte is y or Y counts as yes.
 */
#include "platform/prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace mavo::platform {

namespace {

constexpr int kIdOk = 1;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;
// Only the low four bits of style choose the kind of prompt; other bits are ignored.
constexpr uint32_t kStyleMask = 0xF;
constexpr uint32_t kYesNo = 4;
// An answer is one short line; more is not read.
constexpr size_t kMaxAnswer = 64;

void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        // An interrupted write is retried. Any other failure, or a write of zero bytes, ends the
        // call with the rest unwritten.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// Reads one line; empty on end of input or error.
std::string ReadLine(int fd) {
    std::string line;
    // Bytes are read one at a time, so nothing past the newline is consumed. After 64 bytes
    // reading stops, and the rest of the line stays unread.
    while (line.size() < kMaxAnswer) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n')
            break;
        line += c;
    }
    return line;
}

}  // namespace

int ShowMessageBoxOn(std::string_view caption, std::string_view text, uint32_t style, int errFd,
                     int ttyIn, int ttyOut) {
    std::string shown = std::string(caption) + ": " + std::string(text) + "\n";
    WriteAll(errFd, shown);
    if ((style & kStyleMask) != kYesNo)
        return kIdOk;
    // Without a terminal nothing is asked, and the answer is no.
    if (ttyIn < 0 || ttyOut < 0)
        return kIdNo;
    WriteAll(ttyOut, std::string(caption) + ": " + std::string(text) + " [y/N] ");
    std::string answer = ReadLine(ttyIn);
    // Leading blanks and tabs are skipped, so "  yes" counts as yes. An empty line or end of input
    // counts as no.
    size_t start = answer.find_first_not_of(" \t");
    if (start != std::string::npos && (answer[start] == 'y' || answer[start] == 'Y'))
        return kIdYes;
    return kIdNo;
}

int ShowMessageBox(std::string_view caption, std::string_view text, uint32_t style) {
    if ((style & kStyleMask) != kYesNo)
        return ShowMessageBoxOn(caption, text, style, STDERR_FILENO, -1, -1);
    // O_NOCTTY: asking must not make a terminal ours.
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    // If open failed, tty is -1, and ShowMessageBoxOn answers no without asking.
    int answer = ShowMessageBoxOn(caption, text, style, STDERR_FILENO, tty, tty);
    if (tty >= 0)
        close(tty);
    return answer;
}

}  // namespace mavo::platform
