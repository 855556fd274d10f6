// The conversion, from export record to import record.
#include "torvane2palvo.h"

#include <vector>

#include "assemble.h"
#include "relocate.h"
#include "validate.h"

Error torvane2palvo(Platform& platform, torvane::Data data, Transaction& txn,
                    const std::string& importName, palvo4::Data* import) {
  const std::vector<std::string> issues = validateTorvane2Palvo(data, platform);
  if (!issues.empty()) {
    // A finished text: a percent sign in a path must reach the operator as is.
    return Error::Failure(validationReport(issues)).Titled("Validation Error");
  }
  std::vector<TorvaneShot> shots;
  if (Error err = relocateShots(platform, std::move(data.Render.Shot.SourceShots), txn, importName,
                                &shots)) {
    return err;
  }
  *import = assembleImport(platform, data, std::move(shots));
  return Error();
}
