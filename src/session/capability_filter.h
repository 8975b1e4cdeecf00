// Capability hygiene: the proxy must see every message in plain text, so the
// mail client must neither start TLS with the proxy (POP3 "STLS", SMTP
// "STARTTLS") nor send its message with BDAT (SMTP "CHUNKING", "BINARYMIME"),
// which the proxy cannot filter. These pure functions take those keywords out
// of the server's CAPA and EHLO replies and leave every other byte as it was.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Length of the first complete POP3 reply in `text`: a "-ERR" reply (or any
// reply when `multiLine` is false) ends with its first line; a "+OK" reply to
// a multi-line command ends with the line holding only ".". Nothing while
// more text is needed.
std::optional<size_t> Pop3ReplyLength(std::string_view text, bool multiLine);
// Length of the first complete SMTP reply: its lines up to the first whose
// code is followed by a blank or the line end. Nothing while more is needed.
std::optional<size_t> SmtpReplyLength(std::string_view text);

// A complete CAPA reply without its "STLS" line. Error replies, and text that
// is not a reply, come back unchanged.
std::string FilterPop3Capabilities(std::string_view reply);
// A complete EHLO reply without its "STARTTLS", "CHUNKING" and "BINARYMIME"
// lines; when the last line goes, the new last line gets the "250 " form.
// Replies other than 2xx come back unchanged.
std::string FilterSmtpExtensions(std::string_view reply);

// Where the proxy takes the mail program's login itself: a complete CAPA
// reply offering "USER" and "SASL PLAIN LOGIN", and a complete EHLO reply
// offering "AUTH PLAIN LOGIN", whatever the server offers; the server's own
// mechanisms (upper case, blank-separated) go to `serverMechanisms`. Error
// replies come back unchanged.
std::string AdvertisePop3Login(std::string_view reply, std::string* serverMechanisms);
std::string AdvertiseSmtpLogin(std::string_view reply, std::string* serverMechanisms);
