"""The SciPy generator and the record builder in reference cycles.

Both faces hold much of what they read natively (the declarations, the
constraints of the last build, set values, lines, caches): the garbage
collector must see those references to free a generator whose tree or
attributes lead back to it, and must not take one that is still held for
garbage. (At interpreter exit a test build also aborts on any generator
left alive: test_leaks.py runs the same cycles in a fresh interpreter.)
"""
import ctypes
import gc
import weakref

import pytest

from vantel.wrenfold import SemanticError

from vantel.tarnwick import ProblemRecordBuilder, SciPyCSCCodeGenerator
from vantel.vantel_core import OPLCompiler

# x = 3 needs b = 0 (b forces x <= 2), and x >= 1 holds then: optimum 3 at (3, 0).
LOGIC = "dvar int x in 0..3;\ndvar boolean b;\nmaximize x;\nsubject to {\n  b => x <= 2;\n  x >= 1 || b;\n}\n"
# Each y[s] is held to 3 by its constraint: optimum 2 * 3 + 3 * 3 = 15.
SETS = ('{string} S = {"a", "b"};\nfloat w[S] = [2, 3];\ndvar float+ y[S] in 0..4;\n'
        "maximize sum(s in S) w[s] * y[s];\nsubject to {\n  forall(s in S) y[s] <= 3;\n}\n")



class Subclassed(SciPyCSCCodeGenerator):
    """A Python subclass: the collector reaches the native state through its base."""
    __slots__ = ("own",)


FACES = [SciPyCSCCodeGenerator, ProblemRecordBuilder, Subclassed]


def make(face, model=LOGIC):
    return face(OPLCompiler().parse_model(model, {}), {})


def build(g):
    return g.build_problem() if isinstance(g, SciPyCSCCodeGenerator) else g.build()


# Ways back to the generator: through the declarations (which it indexes
# natively), through a constraint (which the check of its last build keeps),
# through the objective, and through an attribute of its own.
LINKS = {
    "declaration": lambda g: g.ast["declarations"][0].__setitem__("note", lambda: g),
    "constraint": lambda g: g.ast["constraints"][0].__setitem__("note", lambda: g),
    "objective": lambda g: g.ast["objective"].__setitem__("note", lambda: g),
    # (on the subclass, in its slot)
    "attribute": lambda g: setattr(g, "own" if isinstance(g, Subclassed) else "me", g),
}


def left_in_cycle(face, model, links, built):
    """A weak reference to a generator whose only references are its own cycles
    (and what a build returned, dropped with it)."""
    g = make(face, model)
    for link in links:
        LINKS[link](g)
    if built:
        build(g)
    return weakref.ref(g)


@pytest.mark.parametrize("face", FACES)
@pytest.mark.parametrize("link", list(LINKS))
@pytest.mark.parametrize("model", [LOGIC, SETS], ids=["logic", "sets"])
@pytest.mark.parametrize("built", [False, True], ids=["new", "built"])
def test_a_generator_in_a_cycle_is_collected(face, link, model, built):
    alive = left_in_cycle(face, model, [link], built)
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("model, solution, optimum", [
    (LOGIC, {"x": 3.0, "b": 0.0}, 3.0),
    (SETS, {"y_a": 3.0, "y_b": 3.0}, 15.0),
], ids=["logic", "sets"])
def test_the_program_of_a_collected_generator_solves(model, solution, optimum):
    g = make(SciPyCSCCodeGenerator, model)
    for link in LINKS.values():
        link(g)
    program = g.generate_code()
    alive = weakref.ref(g)
    del g
    gc.collect()
    assert alive() is None
    namespace = {"results_container": {}}
    exec(compile(program, "<program>", "exec"), namespace)
    out = namespace["results_container"]["scipy_output"]
    assert out["status"] == "OPTIMAL"
    assert out["objective_value"] == pytest.approx(optimum)
    assert {k: float(v) for k, v in out["solution"].items()} == pytest.approx(solution)


@pytest.mark.parametrize("face", FACES)
def test_a_generator_its_problem_still_reads_is_not_taken(face):
    # The problem's check holds the generator, and the generator the problem:
    # while the caller holds the problem, a collection frees neither.
    g = make(face)
    p = build(g)
    g.problem = p
    gen = weakref.ref(g)
    del g
    gc.collect()
    assert gen() is not None
    assert list(p.var_names) == ["x", "b"]
    assert p.checker.check([3, 0]) is None
    assert p.checker.check([3, 1])[:2] == ("a constraint", 5)  # b = 1 forces x <= 2
    del p
    gc.collect()
    assert gen() is None


def clear(obj):
    """What the collector does to an object of a cycle it frees (the type's tp_clear)."""
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype = ctypes.c_void_p
    get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
    py_tp_clear = 51
    fn = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(obj), py_tp_clear))
    assert fn(obj) == 0


@pytest.mark.parametrize("face", FACES)
@pytest.mark.parametrize("built", [False, True], ids=["new", "built"])
def test_a_cleared_generator_refuses_its_methods_cleanly(face, built):
    # Code a collection runs (a finalizer) may still reach a cleared
    # generator: its attributes are gone, and every method answers or refuses cleanly instead
    # of reading released state.
    g = make(face, SETS)
    p = build(g) if built else None
    clear(g)
    assert g.__dict__ == {}
    names = [n for n in dir(face) if not n.startswith("__") and callable(getattr(g, n, None))]
    assert "generate_code" in names or "build" in names
    for name in names:
        for args in [(), ({},), ({}, {}), ({}, {}, {})]:
            # a method of a cleared generator answers or refuses as Python code can; any
            # other error (SystemError, a bare RuntimeError) propagates and fails the test
            try:
                getattr(g, name)(*args)
            except (AttributeError, TypeError, SemanticError, ValueError, LookupError, NotImplementedError):
                pass
    with pytest.raises(AttributeError):
        g.ast
    with pytest.raises((AttributeError, SemanticError, ValueError)):
        build(g)
    if p is not None:
        # the problem keeps the column names it shares; its check needs the generator
        assert list(p.var_names) == ["y_a", "y_b"]
        with pytest.raises(Exception):
            p.checker.check([3, 3])
