// Event lines: where each run mode puts them, the form of a failed session's
// line, and that session lines can be turned off.
#include "host/event_report.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "control/runtime_folder.h"
#include "core/server_core.h"

namespace {

// Reads the whole file as bytes through the stream buffer; a file that is missing yields an empty
// string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// What the code under test writes to standard error.
class StderrCapture {
  public:
    // stderr is flushed first so that earlier buffered output is not caught in the file. fd 2 is
    // duplicated to keep the real stream, then pointed at the file. fclose closes only the FILE's
    // own descriptor, so fd 2 keeps the file open.
    explicit StderrCapture(const std::string& path) : m_path(path) {
        fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        FILE* file = fopen(path.c_str(), "w");
        dup2(fileno(file), STDERR_FILENO);
        fclose(file);
    }
    ~StderrCapture() { Restore(); }
    // fd 2 is put back before the file is read, so everything written so far is in the file and
    // later output goes to the real stream again.
    std::string Take() {
        Restore();
        return ReadAll(m_path);
    }

  private:
    // m_saved is -1 once the stream is restored, so the destructor after a Take does nothing.
    void Restore() {
        if (m_saved < 0)
            return;
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        m_saved = -1;
    }
    std::string m_path;
    int m_saved = -1;
};

}  // namespace

TEST(EventReport, EachModeWritesWhereItsUserLooks) {
    RuntimeFolder folder;
    const std::string log = folder.File("events.log");
    setenv("MAVO_EVENT_LOG", log.c_str(), 1);
    struct Case {
        bool service;
        bool sessionLines;
        std::string console, system;
    };
    const std::string line = "session of 127.0.0.1:40000 for mail-in failed: Connection refused";
    // Each case gives the expected console text and the expected event-log text for one mode.
    // Service mode writes nothing to the console and sends even the info line to the log. With
    // session lines off, the failure line is dropped from both. In the log the first field is 4
    // for the info line and 1 for the start failure.
    const Case cases[] = {
        {false, true,
         "Mavo: listening on port 1110 (pop3, in)\nMavo: " + line +
             "\nMavo: no settings at /x: run 'mavoctl init'\n",
         "1\t0\t0\tno settings at /x: run 'mavoctl init'\n"},
        {false, false,
         "Mavo: listening on port 1110 (pop3, in)\nMavo: no settings at /x: run 'mavoctl init'\n",
         "1\t0\t0\tno settings at /x: run 'mavoctl init'\n"},
        {true, true, "",
         "4\t0\t0\tlistening on port 1110 (pop3, in)\n4\t0\t0\t" + line +
             "\n1\t0\t0\tno settings at /x: run 'mavoctl init'\n"},
        {true, false, "",
         "4\t0\t0\tlistening on port 1110 (pop3, in)\n1\t0\t0\tno settings at /x: run 'mavoctl "
         "init'\n"},
    };
    for (const Case& c : cases) {
        // The log is removed in each case so that it holds only that case's lines. The capture is
        // destroyed at the end of each iteration, so stderr is restored before the next case.
        std::filesystem::remove(log);
        g_bServiceMode = c.service;
        SetSessionLinesEnabled(c.sessionLines);
        StderrCapture capture(folder.File("stderr"));
        ReportEvent(EventLevel::kInfo, "listening on port 1110 (pop3, in)");
        ReportSessionFailure("127.0.0.1:40000", "mail-in", "Connection refused");
        ReportStartFailure("no settings at /x: run 'mavoctl init'");
        EXPECT_EQ(capture.Take(), c.console) << c.service << c.sessionLines;
        EXPECT_EQ(ReadAll(log), c.system) << c.service << c.sessionLines;
    }
    // The global mode, the session-line switch and MAVO_EVENT_LOG are reset so that later tests
    // see the defaults.
    g_bServiceMode = false;
    SetSessionLinesEnabled(true);
    unsetenv("MAVO_EVENT_LOG");
}

TEST(EventReport, ListenFailuresAreOneLine) {
    // Each (port, reason) pair becomes "port N: reason". Pairs are joined with "; " behind a
    // single "cannot listen on", and an empty list gives an empty string.
    EXPECT_EQ(ListenFailureText({{17110, "Address already in use"}}),
              "cannot listen on port 17110: Address already in use");
    EXPECT_EQ(
        ListenFailureText({{25, "Permission denied"}, {1110, "server entry in listens there"}}),
        "cannot listen on port 25: Permission denied; port 1110: server entry in listens "
        "there");
    EXPECT_EQ(ListenFailureText({}), "");
}
