// Runs the script engine as the web views do and turns a value into JSON text. Given "leak", it keeps that text
// unfreed, as a missing g_free of ours would: the leak checker, with the desktop tests' suppressions, must report
// that string and nothing of the engine's own (tests/scripts/leak_suppressions.sh).
#include <jsc/jsc.h>

#include <cstring>
#include <string_view>

namespace {

// The text's length; the text itself is freed unless asked to leak. Not inlined, so that no pointer to a leaked
// text stays in a live frame the leak checker scans.
[[gnu::noinline]] size_t jsonLength(JSCContext* context, bool leak) {
    JSCValue* value = jsc_context_evaluate(context, "({name: 'pet', frames: [1, 2, 3], scale: 0.5})", -1);
    char* text = jsc_value_to_json(value, 0);
    const size_t length = text ? std::strlen(text) : 0;
    if (!leak) g_free(text);
    g_object_unref(value);
    return length;
}

}  // namespace

int main(int argc, char** argv) {
    const bool leak = argc > 1 && std::string_view(argv[1]) == "leak";
    JSCContext* context = jsc_context_new();
    const size_t length = jsonLength(context, leak);
    g_object_unref(context);
    return length > 0 ? 0 : 2;
}
