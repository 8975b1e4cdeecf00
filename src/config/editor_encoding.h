// Settings files hold bytes, not text: the field separator 0x87 and any
// Latin-1 byte of a value are not UTF-8. An editor that opens such a file reads
// it as Latin-1 or Windows-1252 and, saving it as UTF-8, writes every byte
// above 0x7f as two or three bytes. These tell such a file and undo it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The separator as a UTF-8 editor saves it: U+0087 (read as Latin-1) and
// U+2021 (read as Windows-1252).
inline constexpr std::string_view kSeparatorAsLatin1Utf8 = "\xC2\x87";
inline constexpr std::string_view kSeparatorAsCp1252Utf8 = "\xE2\x80\xA1";

// Whether the text is valid UTF-8 and holds a separator so saved: then every
// byte above 0x7f in the file went through the same conversion.
bool SavedAsUtf8ByEditor(std::string_view text);
// The bytes before the editor's conversion: every character back to its
// Latin-1 or Windows-1252 byte. None when the text is not valid UTF-8 or holds
// a character neither encoding has.
std::optional<std::string> UndoEditorUtf8(std::string_view text);
// The same conversion the editor made (read as Latin-1), for tests.
std::string Latin1ToUtf8(std::string_view bytes);
