// The files of the page, built into mavoctl from src/ui/page/ (see
// cmake/embed_page.cmake), so the program needs no installed folder.
#pragma once

#include <string_view>
#include <vector>

struct CPageFile {
    std::string_view name;
    std::string_view bytes;
};

const std::vector<CPageFile>& PageFiles();
