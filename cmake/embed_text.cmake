# cmake -DIN=<file> -DOUT=<file.cpp> -DFUNCTION=<name> -P embed_text.cmake
#
# Writes a C++ source defining std::string_view vantel::embedded::<name>(),
# the bytes of IN, so that a module carries a file of the package without
# reading it at run time. Bytes, not a string literal: any text is safe.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# One line per 32 bytes keeps the compiler's diagnostics readable.
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Written at build time from ${IN}; do not edit.\n"
"#include <string_view>\n"
"namespace vantel::embedded {\n"
"namespace { const char kBytes[] = {\n${bytes}'\\0'}; }\n"
"std::string_view ${FUNCTION}() { return std::string_view(kBytes, sizeof kBytes - 1); }\n"
"}  // namespace vantel::embedded\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")
