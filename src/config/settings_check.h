// Reads the registry and the profile the way the server reads them and lists
// every line or field that does not read back as it was written: numbers with
// other characters in them, keys nobody reads, a section header that never
// closes, list items beyond their count, separators an editor saved as UTF-8.
// Each finding says what the server will read instead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct CSettingsFinding {
    std::string file;
    int line = 0;  // from 1; 0 for the file as a whole
    std::string text;
};

struct CSettingsCheck {
    std::string registryPath;
    std::string profilePath;
    std::vector<CSettingsFinding> findings;
    // The profile was saved as UTF-8 by an editor (UndoEditorUtf8 repairs it).
    bool editorUtf8 = false;
};

// Why no settings store can be opened ("no settings at PATH: run 'mavoctl
// init'"); empty when one can.
std::string SettingsOpenProblem();
// Why the profile at `path` cannot be read; empty when it can, or when it does
// not exist yet (the first write makes it).
std::string ProfileReadProblem(const std::string& path);

// Both files, as the environment names them.
CSettingsCheck CheckSettings();
std::vector<CSettingsFinding> CheckRegistryText(std::string_view text, const std::string& file);
std::vector<CSettingsFinding> CheckProfileText(std::string_view text, const std::string& file);

// "FILE:LINE: text", or "FILE: text" for the file as a whole.
std::string FormatFinding(const CSettingsFinding& finding);
// The one line a program warns with at start ("2 places in the settings do
// not read back as written (FIRST); run 'mavoctl check'"); empty when the
// check found nothing.
std::string SettingsWarning(const CSettingsCheck& check);
