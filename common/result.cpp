// Names of the result codes.
#include "common/result.h"

namespace kdx {

const char* ResultName(Result code)
{
  const char* name = kdx30952_ResultName(code);
  return name != nullptr ? name : "unknown";
}

}  // namespace kdx
