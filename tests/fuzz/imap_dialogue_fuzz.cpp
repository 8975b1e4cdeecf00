// The IMAP session fed arbitrary blocks from both sides, with and without a
// login the proxy takes: whatever the client and the server send, in whatever
// pieces (literal counts, quoted strings, continuation requests, FETCH
// sections), the session neither crashes nor reads or writes out of bounds.
// The syntax helpers it rests on get each piece as well.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "filter/filter_list.h"
#include "net/listen_socket.h"
#include "net/server_list.h"
#include "platform/event_loop.h"
#include "session/imap_syntax.h"
#include "session/mail_session.h"
#include "session/test_owner.h"

namespace {

void Drain(int fd) {
    char buffer[65536];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

bool Setup() {
    setenv("MAVO_RUNTIME_DIR", "/nonexistent/mavo-fuzz", 1);
    CFilterList& filters = LoadFilterList();
    for (const char* stored : {
             "0\x87"
             "1\x87"
             "0\x87X-Added\x87yes\x87"
             "0",
             "0\x87"
             "1\x87"
             "2\x87x-spam\x87\x87"
             "3",
             "0\x87"
             "1\x87"
             "3\x87Subject\x87X-Tag:\x87"
             "0\x87#\x87"
             "1",
             "0\x87"
             "1\x87"
             "5\x87SELECT\x87INBOX\x87"
             "2",
         }) {
        if (auto filter = ParseFilter(stored))
            filters.Add(std::move(filter));
    }
    return true;
}

void Syntax(std::string_view text) {
    CImapQuoteState quotes;
    quotes.Feed(text);
    if (std::optional<ImapLiteral> literal = FindLiteralMarker(text, quotes.InQuotes()))
        (void)WithLiteralSize(text, *literal, literal->size / 2);
    const ImapSectionInfo section = SectionBefore(text);
    ImapServerOffers offers;
    (void)CleanCapabilities(text, true, &offers);
    (void)CutBackFields(text, section.fields, section.kind == ImapSection::kFields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = Setup();
    (void)ready;
    if (size < 1)
        return 0;
    CListenSocket listener(nullptr, nullptr);
    CServerEntry entry;
    entry.m_nProtocol = PROTO_IMAP;
    if (data[0] & 0x80) {
        entry.m_strUser = "alice";
        entry.m_strPassword = "se\"cret";
    }
    std::unique_ptr<CProxyConnection> session = CreateSession(SharedTestOwner(), listener, entry);
    auto* mail = dynamic_cast<CMailSession*>(session.get());
    if (mail == nullptr)
        __builtin_trap();
    int client[2], server[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, client) != 0)
        return 0;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, server) != 0) {
        close(client[0]);
        close(client[1]);
        return 0;
    }
    mail->AttachForTest(client[0], server[0]);

    // Each piece: a control byte (top bit: from the server; the rest: length,
    // scaled up when bit 6 is set), then that many bytes of dialogue.
    size_t pos = 1;
    while (pos < size && !mail->IsRemoved()) {
        const uint8_t control = data[pos++];
        size_t length = (control & 0x3f) + 1;
        if (control & 0x40)
            length *= 97;
        if (length > size - pos)
            length = size - pos;
        CConnSocket* from = (control & 0x80) ? mail->ServerSocket() : mail->ClientSocket();
        if (from == nullptr)
            break;
        const std::string_view piece(reinterpret_cast<const char*>(data) + pos, length);
        Syntax(piece);
        mail->ProcessData(from, piece);
        pos += length;
        mavo::platform::MainLoop().RunOnce(0);
        Drain(client[1]);
        Drain(server[1]);
    }
    session.reset();
    close(client[1]);
    close(server[1]);
    for (int i = 0; i < 4; ++i)
        mavo::platform::MainLoop().RunOnce(0);
    return 0;
}
