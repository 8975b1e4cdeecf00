# Writes OUT, a C++ file holding every file of DIR as bytes, for PageFiles()
# (src/ui/page_files.h). Run by the build whenever a file of DIR changes.
file(GLOB files RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(arrays "")
set(entries "")
set(n 0)
foreach(name ${files})
  file(READ ${DIR}/${name} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char k${n}[] = {${bytes}0};\n")
  string(APPEND entries "        {\"${name}\", std::string_view(reinterpret_cast<const char*>(k${n}), sizeof k${n} - 1)},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Made by cmake/embed_page.cmake from src/ui/page/; not to be edited.
#include \"ui/page_files.h\"

namespace {
${arrays}}  // namespace

const std::vector<CPageFile>& PageFiles() {
    static const std::vector<CPageFile> files = {
${entries}    };
    return files;
}
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
