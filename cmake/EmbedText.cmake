# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DSYMBOL=<name> -DHEADER=<include> -P EmbedText.cmake
# Writes a source file defining `extern const std::string_view SYMBOL` with the input's bytes.
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" length)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
math(EXPR size "${length} / 2")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {
// Named after the symbol: a unity build compiles several of these files as one.
constexpr char ${SYMBOL}_data[] = {
    ${bytes}'\\0'};
}  // namespace
extern const std::string_view ${SYMBOL}(${SYMBOL}_data, ${size});
}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
