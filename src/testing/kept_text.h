// Texts for records that tests build by hand: a record holds views, so a
// text made on the fly is kept here, until the test program ends.
#pragma once

#include <string_view>

#include "torvane/texts.h"

inline torvane::TextView Kept(std::string_view text) {
  static torvane::TextStore* const store = new torvane::TextStore();
  return store->Keep(text);
}
