// Names of a model as names of an emitted program.
//
// An emitted program binds names of its own (its imports, helpers, results).
// A model name that would clash is written with one more trailing
// underscore, and so is every name that differs from a clashing one only by
// trailing underscores: the mapping stays one to one, so two model names
// never share a program name and no model name can rebind a program name.
#pragma once
#include <string>
#include <string_view>

namespace vantel {

// True for a name of Python's builtins module (sum, range, print, ...).
bool is_python_builtin(std::string_view name);

// `name` when its base (the name without trailing underscores) is free,
// else `name` + "_". `reserved` decides which bases the program owns.
std::string escape_reserved_name(std::string_view name, bool (*reserved)(std::string_view base));

}  // namespace vantel
