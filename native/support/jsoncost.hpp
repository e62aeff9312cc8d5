// What decoding a JSON text would cost, found before it is decoded.
//
// A reply read up to its byte limit can still decode into far more memory
// than its bytes ("[{},{},...]" builds a dict for every three bytes) or
// nest deeper than the decoder can follow. One pass over the bytes, without
// building anything, tells both, so that such a reply is refused first.
#pragma once
#include <nanobind/nanobind.h>

namespace vantel::jsoncost {
namespace nb = nanobind;

// (bytes, depth) for the JSON text in `body` (bytes or bytearray): an upper
// estimate of the memory the interpreter's json.loads would take for it (the
// decoded text, every object it builds, the slots that hold them), and its
// deepest nesting of arrays and objects. The text is not checked: a text
// that is not JSON gets an estimate as well, and the decoder says what is
// wrong with it.
nb::tuple json_cost(nb::handle body);

}  // namespace vantel::jsoncost
