// Replacing a file safely: the library's replacement with the tool's stop request, its hold on
// a second stop while files are put in place, and its lines on standard error.
#include "cli/tool.h"

#include "spindle/image/convert/copy.h"

namespace {
void showLine(void*, const char* line) {
    // The line goes in as an argument, not as the format, so a percent sign in it, say from a file
    // name, is printed as it stands.
    toolNote("%s", line);
}

} // namespace

IsoReplaceHooks toolReplaceHooks() {
    IsoReplaceHooks hooks;
    hooks.note = showLine;
    // The address is handed over, not the value: a signal that arrives after the hooks are built
    // still shows through it.
    hooks.stop = &toolStopRequested;
    // onStopSignal reads this same flag: while it is nonzero, a second signal only sets
    // toolStopRequested again instead of ending the program.
    hooks.finalSteps = &toolFinalSteps;
    return hooks;
}

bool replacementBegin(Replacement* replacement, const std::string& source,
                      const std::string& target, bool withTable, bool force, size_t longest) {
    return isoReplacementBegin(toolReplaceHooks(), replacement, source, target, withTable, force,
                               longest);
}

int replacementSettle(Replacement* replacement, IsoImage* created, CopyResult result,
                      const char* verb) {
    // The library's true means success, but as an int it would be 1, which is EXIT_FAILED, so the
    // result is mapped explicitly.
    return isoReplacementSettle(toolReplaceHooks(), replacement, created, result, verb)
               ? EXIT_OK
               : EXIT_FAILED;
}

int64_t replacementMeasure(Replacement* replacement, IsoImage* created, CopyResult result) {
    // The library's number is passed on unchanged; unlike replacementSettle's result it is no exit
    // status.
    return isoReplacementMeasure(toolReplaceHooks(), replacement, created, result);
}

int replacementSettleSet(std::vector<Replacement>* set, bool done, const char* verb,
                         const std::string& sheetText, const std::vector<std::string>& sources,
                         const std::string& named) {
    return isoReplacementSettleSet(toolReplaceHooks(), set, done, verb, sheetText, sources, named)
               ? EXIT_OK
               : EXIT_FAILED;
}

void replacementTidySet(const std::string& sheet) {
    isoReplacementTidySet(toolReplaceHooks(), sheet);
}
