# Build step: gzips each named file and writes them as byte arrays into one generated source.
# -DOUTPUT=<file.cpp> -DENTRIES=<name>=<path>|<name>=<path>|...
string(REPLACE "|" ";" entries "${ENTRIES}")
get_filename_component(work "${OUTPUT}" DIRECTORY)
set(body "")
set(table "")
set(index 0)
foreach(entry ${entries})
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} name)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${entry}" ${from} -1 path)
  set(gz "${work}/embed-${index}.gz")
  file(ARCHIVE_CREATE OUTPUT "${gz}" PATHS "${path}" FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
  file(READ "${gz}" hex HEX)
  file(REMOVE "${gz}")
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char data_${index}[] = {\n${bytes}\n};\n")
  string(APPEND table "    {\"${name}\", data_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(text "// Generated at build time from the interface assets; do not edit.
#include \"desktop-app/ui_assets.hpp\"

namespace kiv_studio::ui_assets::detail {
namespace {
${body}}  // namespace

const Embedded EMBEDDED[] = {
${table}};
const std::size_t EMBEDDED_COUNT = ${index};

}  // namespace kiv_studio::ui_assets::detail
")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
