// A batch's failure as the tool tells it.
#include "cli/source.h"
#include "cli/tool.h"

void sourceReport(const BlockSource* source, const SourceBatch* batch) {
    toolError("%s", sourceFailureText(source, batch).c_str());
}
