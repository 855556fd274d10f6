// The conversion, from export record to import record.
#include "torvane2palvo.h"

#include <vector>

#include "assemble.h"
#include "notice.h"
#include "relocate.h"
#include "validate.h"

palvo4::Data torvane2palvo(Platform& platform, torvane::Data data, const std::string& uploadFolder,
                           const std::string& importName, UndoList* undo) {
  const std::vector<std::string> issues = validateTorvane2Palvo(data, platform);
  if (!issues.empty()) {
    // A finished text: a percent sign in a path must reach the operator as is.
    failRun(platform, undo != nullptr ? *undo : UndoList(), "Validation Error",
            validationReport(issues));
  }
  std::vector<TorvaneShot> shots = relocateShots(platform, std::move(data.Render.Shot.SourceShots),
                                                 uploadFolder, importName, undo);
  return assembleImport(platform, data, std::move(shots));
}
