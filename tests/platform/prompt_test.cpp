/*
 * Tests ShowMessageBoxOn with pipes in place of the error stream and the terminal, so the message,
 * the question and the typed answer can be checked without a real terminal. Passing -1 for both
 * terminal descriptors models a process with no terminal.
 */
#include "platform/prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// A pipe whose ends close with the test.
struct Pipe {
    // O_CLOEXEC keeps these descriptors out of any program the process executes.
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    // Closing the write end lets a reader of fds[0] see end of file once the typed text has been
    // read.
    void CloseWrite() {
        close(fds[1]);
        fds[1] = -1;
    }
    std::string Drain() {
        std::string out;
        // Non-blocking, so the loop stops on EAGAIN when the pipe is empty even while its write
        // end is open; a return of 0 at end of file also stops it.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        char buffer[256];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
            out.append(buffer, size_t(n));
        return out;
    }
    int fds[2] = {-1, -1};
};

}  // namespace

TEST(Prompt, AnswersFromTheTerminal) {
    struct Case {
        uint32_t style;
        const char* typed;  // null: no terminal
        int answer;
    };
    // With style 4, an answer that starts with y after any blanks gives 6; n, an empty line, end
    // of file or no terminal give 7, and the 0x1000 bit does not change that. Style 0 gives 1
    // whatever is typed and asks nothing.
    const Case cases[] = {
        {4, "y\n", 6}, {4, "Yes\n", 6}, {4, "  yes please\n", 6}, {4, "n\n", 7}, {4, "\n", 7},
        {4, "", 7},    {4, nullptr, 7}, {4 | 0x1000, "y\n", 6},   {0, "y\n", 1}, {0, nullptr, 1},
    };
    for (const Case& c : cases) {
        Pipe err, in, out;
        if (c.typed) {
            std::string typed = c.typed;
            ASSERT_EQ(write(in.fds[1], typed.data(), typed.size()), ssize_t(typed.size()));
        }
        // Closed in every case, so a case with nothing typed reads end of file at once.
        in.CloseWrite();
        int ttyIn = c.typed ? in.fds[0] : -1;
        int ttyOut = c.typed ? out.fds[1] : -1;
        int answer = mavo::platform::ShowMessageBoxOn("Mavo", "Stop all active connections?",
                                                      c.style, err.fds[1], ttyIn, ttyOut);
        EXPECT_EQ(answer, c.answer) << c.style << " " << (c.typed ? c.typed : "(none)");
        // The message always goes to the error stream as title, colon, text.
        EXPECT_EQ(err.Drain(), "Mavo: Stop all active connections?\n");
        // The [y/N] question is expected only when the low four bits of the style are 4 and a
        // terminal exists.
        bool asked = (c.style & 0xF) == 4 && c.typed;
        EXPECT_EQ(out.Drain().find("[y/N]") != std::string::npos, asked);
    }
}

TEST(Prompt, LongAnswerIsNotReadPastOneLineBound) {
    Pipe err, in, out;
    // 1001 bytes on a pipe whose write end stays open.
    std::string typed = std::string(1000, 'y') + "\n";
    ASSERT_EQ(write(in.fds[1], typed.data(), typed.size()), ssize_t(typed.size()));
    // Answer 6 comes from the leading y; since more than 900 of the 1001 bytes remain, fewer than
    // 101 were consumed.
    EXPECT_EQ(mavo::platform::ShowMessageBoxOn("Mavo", "q", 4, err.fds[1], in.fds[0], out.fds[1]),
              6);
    // The rest of the line stays unread.
    EXPECT_GT(in.Drain().size(), 900u);
}
