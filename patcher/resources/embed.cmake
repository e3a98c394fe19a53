# Writes OUT: a C++ source holding the bytes of IN as the built-in configuration text, followed by
# a pak_key line when PAK_KEY is not empty.
file(READ ${IN} hex HEX)
if(NOT "${PAK_KEY}" STREQUAL "")
  string(HEX "pak_key ${PAK_KEY}\r\n" key_hex)
  string(APPEND hex ${key_hex})
endif()
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n  " bytes "${bytes}")
file(WRITE ${OUT}.tmp "// Generated from patcher/resources/patch.g at build time; do not edit.\n#include \"patcher/resources/builtin_config.h\"\n\nnamespace {\nconst char kText[${size} + 1] = {\n  ${bytes}0};\n}  // namespace\n\nconst char* BuiltinConfigText(int* length) {\n  if (length != nullptr) *length = ${size};\n  return kText;\n}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
