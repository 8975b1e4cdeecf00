// Checks of single stored values: numbers as the server reads them, and the
// fields of one list item (server, filter, auto-select entry). Each problem is
// one phrase saying what is written and what is read instead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// An optional sign and decimal digits only, within 32 (or 64) bits: read back
// exactly as written.
bool IsPlainNumber(std::string_view text, bool wide = false);
// Bytes a terminal would act on, and bytes above 0x7e, as \xNN.
std::string Shown(std::string_view text);

// What is wrong with one stored item; empty when nothing is. User names and
// passwords are never quoted.
std::vector<std::string> CheckServerItem(std::string_view text);
std::vector<std::string> CheckFilterItem(std::string_view text);
std::vector<std::string> CheckAutoSelectItem(std::string_view text);
