// Module set-up of vantel.tarnwick: the generator class with its construction
// and per-column attributes; each topic of its Python face has a binder of its
// own (binders.hpp).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "support/ast.hpp"
#include "support/errors.hpp"
#include "support/module_guard.hpp"
#include "support/plaindata.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/tolerances.hpp"
#include "tarnwick/bindings/binders.hpp"
#include "tarnwick/program/build.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantel::tarnwick {

// Never destroyed: it may outlive the interpreter at process exit.
vantel::PyLogger& module_logger = *new vantel::PyLogger();

namespace {

// Sets up a new lowering of either face: its tree, a plain copy of the data,
// the initial attributes and caches, and `logger` (None: the SciPy face's own).
void init_lowering(Generator* g, nb::handle h, nb::handle ast, nb::handle data_dict, nb::handle logger) {
    g->self = h.ptr();
    nb::object lg;
    if (!logger.is_none()) {
        lg = nb::borrow(logger);
    } else {
        nb::module_ logging = nb::module_::import_("logging");
        lg = logging.attr("getLogger")("SciPyCSCCodeGenerator");
        if (!nb::cast<bool>(lg.attr("hasHandlers")())) {
            try {
                nb::object handler = logging.attr("StreamHandler")();
                handler.attr("setFormatter")(logging.attr("Formatter")("[%(levelname)s] %(name)s: %(message)s"));
                lg.attr("addHandler")(handler);
            } catch (nb::python_error& e) {
                vantel::lock_failure_as_memory_error(e);
                throw;
            }
        }
        lg.attr("setLevel")(logging.attr("INFO"));
    }
    nb::setattr(h, "logger", lg);
    nb::setattr(h, "ast", ast);
    // A copy in plain types: the build never runs code of the caller's data
    // (a key's __str__, an __int__ that empties a dict) and emits only text
    // it has checked.
    nb::dict data = data_dict.is_none() ? new_dict() : vantel::plain_data_dict(data_dict);
    nb::setattr(h, "data_dict", data);
    nb::object decls = dict_get(ast, "declarations");
    if (!decls.is_none()) {
        // A malformed declaration is the user's error, as in the build.
        vantel::with_malformed_as_semantic([&] {
            for (nb::handle d : decls) {
                nb::object t = d.attr("get")("type");  // a declaration that is no mapping fails here
                if (ast::kind(d) != ast::Kind::ParameterInline) continue;
                nb::object name = d["name"];
                if (!dict_has(data, name)) data[name] = vantel::plain_data(d["value"]);
            }
        });
    }
    // Written to the instance dict: the per-column attributes are properties
    // whose native side starts empty (the dict keeps the initial values).
    {
        nb::object d = owned(PyObject_GenericGetDict(h.ptr(), nullptr));
        auto put = [&](const char* k, nb::handle v) {
            if (PyDict_SetItemString(d.ptr(), k, v.ptr()) < 0) throw nb::python_error();
        };
        vantel::initial_problem_attributes(put);
    }
    g->init_fields();
    nb::setattr(h, "_comparison_truth_cache", new_dict());
    nb::setattr(h, "_bool_subtree_cache", new_dict());
    nb::setattr(h, "obj_const_offset", nb::float_(0.0));
    nb::setattr(h, "lower_bounds", new_list());
    nb::setattr(h, "upper_bounds", new_list());
    nb::setattr(h, "var_index_map", new_dict());
    nb::setattr(h, "var_index_tuple_map", new_dict());
    nb::setattr(h, "var_bounds", new_list());
    nb::setattr(h, "var_integrality", new_list());
}

void init_generator(nb::pointer_and_handle<Generator> self, nb::handle ast, nb::handle data_dict,
                    nb::handle logger) {
    vantel::check_dict(ast, "ast");
    vantel::check_dict(data_dict, "data_dict", true);
    init_lowering(new (self.p) Generator(), self.h, ast, data_dict, logger);
}

// Either face holds the tree, the data and what it made of them natively
// (a caller's object among them): the collector must see those links.
template <class Face>
int traverse_face(PyObject* self, visitproc visit, void* arg) {
    return face_traverse(self, nb::inst_ready(self) ? nb::inst_ptr<Face>(self) : nullptr, visit, arg);
}

template <class Face>
int clear_face(PyObject* self) {
    return face_clear(self, nb::inst_ready(self) ? nb::inst_ptr<Face>(self) : nullptr);
}

template <class Face>
PyType_Slot face_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(traverse_face<Face>)},
                            {Py_tp_clear, reinterpret_cast<void*>(clear_face<Face>)},
                            {0, nullptr}};

const char* const kBuiltTwice = "build() has already run on this builder; construct a new one for another record";

}  // namespace

Generator* generator_of(nb::handle obj) {
    if (nb::isinstance<Generator>(obj) && nb::inst_ready(obj)) return nb::inst_ptr<Generator>(obj);
    if (nb::isinstance<RecordLowering>(obj) && nb::inst_ready(obj)) return nb::inst_ptr<RecordLowering>(obj);
    return nullptr;
}

void bind_generator(nb::module_& m) {
    // The record builder first: the binders add the lowering's methods to both faces.
    auto rec = nb::class_<RecordLowering>(
        m, "ProblemRecordBuilder", nb::dynamic_attr(), nb::is_weak_referenceable(), nb::is_final(),
        nb::type_slots(face_slots<RecordLowering>),
        "The lowering of a model to its problem record alone, for a back end that writes its own program: "
        "columns, rows, bounds, integrality, the logical constraints as written and the objective, with the "
        "record's `checker`. Its conditional rows keep no big-M (a record is read, never solved), so a model "
        "whose big-M cannot be resolved still has one.");
    rec.def(
        "__init__",
        [](nb::pointer_and_handle<RecordLowering> self, nb::handle ast, nb::handle data_dict) {
            vantel::check_dict(ast, "ast");
            vantel::check_dict(data_dict, "data_dict", true);
            RecordLowering* r = new (self.p) RecordLowering();
            r->check_only = true;
            r->writes_program = false;
            init_lowering(r, self.h, ast, data_dict, nb::module_::import_("vantel.tarnwick").attr("logger"));
        },
        "ast"_a.none(), "data_dict"_a.none() = nb::none());
    rec.def(
        "build",
        [](RecordLowering& r) {
            nb::object built = r.attr_or_none("_problem_built");
            if (built.is_valid() && truthy(built)) throw nb::value_error(kBuiltTwice);
            return vantel::with_malformed_as_semantic([&] { return build_problem(r); });
        },
        "Lower the model once and return its problem record (a LinearProblem whose `checker` reads a point of "
        "the declared variables' columns).");
    auto cls = nb::class_<Generator, vantel::SciPyCodeGeneratorBase>(m, "SciPyCSCCodeGenerator", nb::dynamic_attr(),
                                                                      nb::is_weak_referenceable(),
                                                                      nb::type_slots(face_slots<Generator>));
    cls.def("__init__", &init_generator, "ast"_a.none(), "data_dict"_a.none() = nb::none(),
            "logger"_a.none() = nb::none());
    static const std::pair<const char*, Field> fields[] = {
        {"var_names", F_NAMES}, {"var_indices", F_INDICES}, {"bounds", F_BOUNDS}, {"integrality", F_INTEG}, {"c", F_COST},
        {"b_eq", F_BEQ},        {"b_ub", F_BUB}};
    for (auto [name, f] : fields) {
        cls.def_prop_rw(
            name, [f](Generator& g) { return g.field_get(f); },
            [f](Generator& g, nb::handle v) { g.field_set(f, v); }, nb::for_setter(nb::arg("value").none()));
        // The lowering reads them by name: each side is where it is held, natively or in the instance dict.
        rec.def_prop_rw(
            name, [f](RecordLowering& g) { return g.field_get(f); },
            [f](RecordLowering& g, nb::handle v) { g.field_set(f, v); }, nb::for_setter(nb::arg("value").none()));
    }
    cls.def_prop_rw(
        "_use_templates", [](Generator& g) { return g.use_templates; },
        [](Generator& g, bool on) { g.use_templates = on; },
        "Loops, sums and the objective evaluated through templates; False keeps to the general evaluator.");
    cls.def_prop_ro(
        "_planned_instances", [](Generator& g) { return g.planned_instances; },
        "Instances of logical constraints in loops lowered through their statement's plan in the last builds "
        "(the others took the lowering's walk).");
    bind_program_text(cls);
    bind_evaluation(cls);
    bind_resolution(cls);
    bind_columns(cls);
    bind_logic(m, cls);
    vantel::name_properties(cls);
    vantel::name_properties(rec);
}

}  // namespace vantel::tarnwick

VANTEL_MODULE(tarnwick, m) {
    using namespace vantel::tarnwick;
    // The base class and the package's shared types must be registered first.
    nb::module_::import_("vantel.wrenfold");
    nb::module_::import_("vantel.brackling");
    nb::module_ glenvarr = nb::module_::import_("vantel.glenvarr");
    nb::module_ lp = nb::module_::import_("vantel.linear_problem");
    for (const char* name : {"itertools", "logging"}) m.attr(name) = nb::module_::import_(name);
    m.attr("defaultdict") = nb::module_::import_("collections").attr("defaultdict");
    nb::module_ dc = nb::module_::import_("dataclasses");
    m.attr("dataclass") = dc.attr("dataclass");
    m.attr("field") = dc.attr("field");
    nb::module_ typing = nb::module_::import_("typing");
    for (const char* name : {"Any", "Dict", "List", "Optional", "Union", "Tuple", "cast"}) m.attr(name) = typing.attr(name);
    m.attr("LinearProblem") = lp.attr("LinearProblem");
    m.attr("ObjectiveSense") = lp.attr("ObjectiveSense");
    m.attr("SciPyCodeGeneratorBase") = glenvarr.attr("SciPyCodeGeneratorBase");
    m.attr("SemanticError") = nb::module_::import_("vantel.wrenfold").attr("SemanticError");
    m.attr("TupleSetHelper") = nb::module_::import_("vantel.brackling").attr("TupleSetHelper");
    m.attr("BIG_M_DEFAULT") = nb::float_(vantel::tol::kBigMDefault);
    // The margin by which strict comparisons are tightened (x < 5 is x <= 5 - BOOL_EPS).
    m.attr("BOOL_EPS") = nb::float_(vantel::tol::kStrictMargin);
    // Rows this large have an infeasible answer confirmed without presolve (a problem's confirm_infeasible).
    m.attr("PRESOLVE_DOUBT") = nb::float_(vantel::tol::kPresolveDoubt);
    // A row's coefficient on an integer column this many times another of its own has an optimum
    // found with presolve compared with a run without it (a problem's confirm_optimal).
    m.attr("PRESOLVE_SPREAD") = nb::float_(vantel::tol::kPresolveSpread);
    // Bounds and right-hand sides of this size or more are no bound to the solvers.
    m.attr("INFINITE_BOUND") = nb::float_(vantel::tol::kInfiniteBound);

    nb::module_ logging = nb::module_::import_("logging");
    nb::object logger = logging.attr("getLogger")("vantel.tarnwick");
    m.attr("logger") = logger;
    if (!nb::cast<bool>(logger.attr("hasHandlers")())) {
        nb::object handler = logging.attr("StreamHandler")();
        handler.attr("setLevel")(logging.attr("DEBUG"));
        nb::object formatter = logging.attr("Formatter")("[%(levelname)s] %(name)s: %(message)s");
        handler.attr("setFormatter")(formatter);
        logger.attr("addHandler")(handler);
        m.attr("handler") = handler;
        m.attr("formatter") = formatter;
    }
    module_logger = vantel::PyLogger(logger);

    bind_evaluator(m);
    bind_column_names(m);
    bind_generator(m);
    bind_build(m);
    nb::dict annotations = vantel::new_dict();
    for (auto [attr, ann] : {std::pair{"_debug_ast", "Dict[str, Any]"}, {"_comparison_truth_cache", "dict[Any, Any]"},
                             {"_bool_subtree_cache", "dict[Any, Any]"}, {"lower_bounds", "list[Any]"},
                             {"upper_bounds", "list[Any]"}, {"var_index_map", "dict[Any, Any]"},
                             {"var_index_tuple_map", "dict[Any, Any]"}, {"var_bounds", "list[Any]"},
                             {"var_integrality", "list[Any]"}})
        annotations[attr] = ann;
    m.attr("SciPyCSCCodeGenerator").attr("__annotations__") = annotations;
    m.attr("__test__") = vantel::new_dict();
}
