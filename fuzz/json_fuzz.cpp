// The strict JSON reader: any text parses or fails cleanly; an accepted value
// written out compactly reads back the same.
#include "base/json.h"
#include "fuzz_util.h"

using namespace brm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  JSONReadOptions opts;
  opts.max_depth = 64;
  opts.ignore_trailing = size > 0 && (data[0] & 1);
  auto v = ParseJSON(fuzz::AsText(data, size), opts);
  if (!v.ok()) return 0;
  std::string out = v->dump();
  JSONReadOptions strict;
  strict.max_depth = 64;
  auto again = ParseJSON(out, strict);
  BRM_FUZZ_CHECK(again.ok(), out + "\n" + again.err().Text());
  BRM_FUZZ_CHECK(*again == *v, out);
  return 0;
}
