// The conversion, from export record to import record.
#include "torvane2palvo.h"

#include <vector>

#include "assemble.h"
#include "relocate.h"
#include "validate.h"

Error torvane2palvo(Platform& platform, torvane::Data data, Transaction& txn,
                    const std::string& importName, palvo4::Data* import) {
  std::vector<FileIdentity> looked;
  const std::vector<std::string> issues =
      validateTorvane2Palvo(data, platform, &looked, &txn.sources());
  // The checks stopped where the request came: what they found is not all.
  if (platform.Interrupted()) return Error::Interrupted("Interrupted.");
  if (!issues.empty()) {
    // A finished text: a percent sign in a path must reach the operator as is.
    return Error::Failure(validationReport(issues)).Titled("Validation Error");
  }
  std::vector<TorvaneShot> shots;
  if (Error err = relocateShots(platform, std::move(data.Render.Shot.SourceShots),
                                std::move(looked), txn, importName, &shots)) {
    return err;
  }
  *import = assembleImport(platform, data, std::move(shots));
  return Error();
}
