"""The "Quillon MCP" server module, called in process."""
import asyncio
import inspect
import json
import re
import sys
import threading
from pathlib import Path

import pytest

import vantel._ashgrove as a

from genai_fake_provider import PLAN_BROKEN, PLAN_DATA, PLAN_FIXED, PLAN_OPTIMUM, FakeProvider, reply

TOOLS = ["list_providers_tool", "list_models_tool", "list_methods_tool", "generate_tool", "ask_tool", "insight_tool"]
DEZOZUVOVU = "vantel.genai.vantel_generative_dezozuvovu"


def tool_names(server):
    return [t.name for t in asyncio.run(server.list_tools())]


# --- the module ----------------------------------------------------------------------

def test_module_set_up():
    assert tool_names(a.mcp) == TOOLS and a.mcp.name == "Quillon MCP"
    assert (a.DEFAULT_SOLVER, a.DEFAULT_PROVIDER, a.DEFAULT_MODEL) == ("highs", "openai", "gpt-5")
    assert type(a.METHODS) is list and len(a.METHODS) == 7
    assert a.METHODS[0] == ("Morvane", "vantel_generative") and a.METHODS[6] == ("Reflexion", "vantel_reflexion")
    assert a.T.__name__ == "T"
    for name in ["_normalize_solver", "_solve_backend", "_normalize_provider", "_build_llm_kwargs", "_run_in_thread",
                 "_run_coro_in_thread", "_try_import_dezozuvovu", "_generate_with_best_available_backend",
                 "_ask_for_feedback", "list_providers", "list_models", *TOOLS]:
        fn = getattr(a, name)
        assert inspect.isfunction(fn) and fn.__qualname__ == name and fn.__module__ == "vantel._ashgrove"
    assert a._try_import_dezozuvovu.__annotations__ == {}


def test_module_doc_holds_the_client_configuration():
    lines = a.__doc__.split("\n")
    assert len(lines) == 23 and lines[22] == ""
    assert lines[8] == '- producing an end-to-end "insight" workflow: generate, solve, summarize'
    assert lines[17] == '            "args": ["-m", "vantel.ashgrove"]'
    config = json.loads("\n".join(lines[12:22]))
    assert config["servers"]["Quillon MCP"]["args"] == ["-m", "vantel.ashgrove"] and config["inputs"] == []


@pytest.mark.parametrize("name, params, ret", [
    ("_build_llm_kwargs", "(llm_model: 'Optional[str]' = None, provider: 'Optional[str]' = None)", "dict[str, str]"),
    ("_run_in_thread", "(func: 'Callable[..., T]', *args: 'Any', **kwargs: 'Any')", "T"),
    ("_run_coro_in_thread", "(coro_factory: 'Callable[[], Coroutine[Any, Any, T]]')", "T"),
    ("_generate_with_best_available_backend",
     "(prompt: 'str', model_file: 'str', data_file: 'str', *, iterations: 'int' = 5, "
     "llm_model: 'Optional[str]' = None, provider: 'Optional[str]' = None)", "dict"),
    ("_ask_for_feedback", "(prompt: 'str', model_file: 'str', data_file: 'str', *, "
                          "llm_model: 'Optional[str]' = None, provider: 'Optional[str]' = None)", "dict | str"),
    ("list_models", "(provider: 'Optional[str]' = 'openai', prefix: 'Optional[str]' = None)", "list"),
    ("list_methods_tool", "()", "list[tuple[str, str]]"),
    ("generate_tool", "(prompt: 'str', model_file: 'str', data_file: 'str', llm_model: 'Optional[str]' = None, "
                      "provider: 'Optional[str]' = None, iterations: 'int' = 5)", "dict"),
    ("ask_tool", "(prompt: 'str', model_file: 'str', data_file: 'str', llm_model: 'Optional[str]' = None, "
                 "provider: 'Optional[str]' = None)", "dict | str"),
    ("insight_tool", "(prompt: 'str', provider: 'Optional[str]' = None, llm_model: 'Optional[str]' = None, "
                     "iterations: 'int' = 5, solver: 'str' = 'highs')", "dict"),
])
def test_signatures(name, params, ret):
    fn = getattr(a, name)
    sig = inspect.signature(fn)
    assert str(sig.replace(return_annotation=inspect.Signature.empty)) == params
    assert sig.return_annotation == ret
    inspect.signature(fn, eval_str=True)


@pytest.mark.parametrize("name, first_line", [
    ("list_providers_tool", "Return supported LLM provider identifiers."),
    ("list_models_tool", "List available LLM models for a provider."),
    ("list_methods_tool", "List available generative method choices."),
    ("generate_tool", "Generate an OPL model and data file from a natural-language prompt."),
    ("ask_tool", "Ask an LLM for feedback on an existing OPL model and data file."),
    ("insight_tool", "Generate, solve, and provide insights on an optimization problem from a prompt."),
])
def test_tool_descriptions_keep_their_indentation(name, first_line):
    [tool] = [t for t in asyncio.run(a.mcp.list_tools()) if t.name == name]
    text = tool.description.split("\n")
    assert text[0] == first_line and text[1] == "" and text[-1] == "    "
    assert all(line == "" or line.startswith("    ") for line in text[2:])


def test_defaults_taken_at_load(monkeypatch):
    monkeypatch.setattr(a, "DEFAULT_PROVIDER", "ollama")
    monkeypatch.setattr(a, "DEFAULT_SOLVER", "gurobi")
    assert inspect.signature(a.list_models).parameters["provider"].default == "openai"
    assert inspect.signature(a.insight_tool).parameters["solver"].default == "highs"
    # ... while the provider fallback reads the constant at each call.
    assert a._normalize_provider(None) == "ollama"


# --- provider names and model arguments ------------------------------------------------------

@pytest.mark.parametrize("provider, expected", [
    (" GEMINI ", "google"), ("Google", "google"), ("OpenAI", "openai"), ("ollama", "ollama"),
    (None, "openai"), ("", "openai"),
])
def test_provider_names(provider, expected):
    assert a._normalize_provider(provider) == expected


@pytest.mark.parametrize("provider", ["   ", " Cohere ", "GPT"])
def test_unsupported_provider_is_quoted_as_given(provider):
    with pytest.raises(ValueError) as info:
        a._normalize_provider(provider)
    assert str(info.value) == f"Unsupported provider '{provider}'. Expected one of: gemini, google, ollama, openai."


def test_provider_fallback_must_be_text(monkeypatch):
    monkeypatch.setattr(a, "DEFAULT_PROVIDER", 7)
    with pytest.raises(TypeError, match="Expected str, got int"):
        a._normalize_provider("")


@pytest.mark.parametrize("args, expected", [
    ((), {}),
    (("", ""), {}),
    (("gpt-5", " Gemini "), {"model_name": "gpt-5", "llm_provider": "google"}),
    ((" m ", None), {"model_name": " m "}),
    ((None, "OLLAMA"), {"llm_provider": "ollama"}),
])
def test_build_llm_kwargs(args, expected):
    out = a._build_llm_kwargs(*args)
    assert out == expected and list(out) == list(expected)


def test_build_llm_kwargs_refuses_unknown_provider():
    with pytest.raises(ValueError, match="Unsupported provider 'x'"):
        a._build_llm_kwargs("gpt-5", "x")


# --- worker threads --------------------------------------------------------------------------

def test_run_in_thread():
    seen = []

    def work(*args, **kwargs):
        seen.append((args, kwargs, threading.current_thread() is threading.main_thread()))

    assert a._run_in_thread(work, 1, 2, x=3) is None
    assert seen == [((1, 2), {"x": 3}, False)]
    error = ValueError("boom")

    def fail():
        raise error

    with pytest.raises(ValueError) as info:
        a._run_in_thread(fail)
    assert info.value is error
    with pytest.raises(TypeError):
        a._run_in_thread()


def test_run_coro_in_thread_from_a_running_loop():
    async def answer():
        await asyncio.sleep(0)
        return 42

    async def caller():
        return a._run_coro_in_thread(answer)

    assert a._run_coro_in_thread(answer) == 42
    assert asyncio.run(caller()) == 42

    def broken_factory():
        raise KeyError("no coroutine")

    with pytest.raises(KeyError):
        a._run_coro_in_thread(broken_factory)


# --- generation and feedback back ends ----------------------------------------------------------

@pytest.fixture
def roads(monkeypatch):
    """Records what each generation road receives."""

    class Calls(list):
        pass

    calls = Calls()

    async def fake_async(prompt, model_file, data_file, **kwargs):
        calls.append(("async", (prompt, model_file, data_file), kwargs))
        return {"road": "async"}

    def fake_sync(prompt, model_file, data_file, **kwargs):
        calls.append(("sync", (prompt, model_file, data_file), kwargs))
        return {"road": "sync"}

    state = {"async": True}
    monkeypatch.setattr(a, "_try_import_dezozuvovu", lambda: fake_async if state["async"] else None)
    monkeypatch.setattr(a, "generative_solve", fake_sync)
    calls.state = state
    return calls


@pytest.mark.parametrize("use_async, kwargs, expected", [
    (True, {}, {"model_name": "gpt-5", "iterations": 5, "return_statistics": True, "llm_provider": "openai"}),
    (False, {}, {"iterations": 5, "return_statistics": True}),
    (True, {"provider": " Gemini ", "llm_model": "gemini-2.5-pro"},
     {"model_name": "gemini-2.5-pro", "iterations": 5, "return_statistics": True, "llm_provider": "google"}),
    (False, {"provider": " Gemini "}, {"iterations": 5, "return_statistics": True, "llm_provider": "google"}),
    (True, {"provider": ""}, {"model_name": "gpt-5", "iterations": 5, "return_statistics": True,
                              "llm_provider": "openai"}),
    (False, {"provider": "", "iterations": 3.9}, {"iterations": 3, "return_statistics": True}),
    # The default model is the default provider's: another provider picks its own.
    (True, {"provider": "ollama"}, {"model_name": None, "iterations": 5, "return_statistics": True,
                                    "llm_provider": "ollama"}),
])
def test_generation_roads(roads, use_async, kwargs, expected):
    roads.state["async"] = use_async
    out = a._generate_with_best_available_backend("p", "m.mod", "d.dat", **kwargs)
    [(road, args, received)] = roads
    assert out == {"road": road} and road == ("async" if use_async else "sync")
    assert args == ("p", "m.mod", "d.dat")
    assert received == expected and list(received) == list(expected)


def test_async_road_runs_its_coroutine_in_a_worker(roads, monkeypatch):
    factories = []
    run = a._run_coro_in_thread
    monkeypatch.setattr(a, "_run_coro_in_thread", lambda factory: factories.append(factory) or run(factory))
    assert a._generate_with_best_available_backend("p", "m", "d") == {"road": "async"}
    [factory] = factories
    assert inspect.iscoroutinefunction(factory)
    assert factory.__qualname__ == "_generate_with_best_available_backend.<locals>._coro"


def test_generation_refusals(roads, monkeypatch):
    with pytest.raises(ValueError, match="Unsupported provider"):
        a._generate_with_best_available_backend("p", "m", "d", provider="cohere")
    with pytest.raises(TypeError, match=r"Argument 'iterations' has incorrect type \(expected int, got str\)"):
        a._generate_with_best_available_backend("p", "m", "d", iterations="3")
    with pytest.raises(TypeError, match="Argument 'model_file'"):
        a._generate_with_best_available_backend("p", Path("m"), "d")
    assert roads == []
    monkeypatch.setattr(a, "generative_solve", lambda *args, **kw: ["not", "a", "dict"])
    roads.state["async"] = False
    with pytest.raises(TypeError, match="Expected dict, got list"):
        a._generate_with_best_available_backend("p", "m", "d")
    monkeypatch.setattr(a, "generative_solve", lambda *args, **kw: None)
    assert a._generate_with_best_available_backend("p", "m", "d") is None


def test_async_module_that_fails_to_load_selects_the_sync_road(monkeypatch):
    import vantel.genai.vantel_generative_dezozuvovu as module

    monkeypatch.setitem(sys.modules, DEZOZUVOVU, None)  # the import now raises
    assert a._try_import_dezozuvovu() is None
    monkeypatch.setitem(sys.modules, DEZOZUVOVU, module)
    assert a._try_import_dezozuvovu() is module.generative_solve_async


@pytest.mark.parametrize("answer", ["plain text", {"feedback": "structured", "score": 3}])
def test_feedback_back_end(monkeypatch, tmp_path, answer):
    model, data = str(tmp_path / "m.mod"), str(tmp_path / "d.dat")
    Path(model).write_text(PLAN_FIXED)
    Path(data).write_text(PLAN_DATA)
    seen = []
    monkeypatch.setattr(a, "generative_feedback", lambda *args, **kw: seen.append((args, kw)) or answer)
    assert a.ask_tool("why?", model, data, None, "Gemini") is answer
    assert seen == [(("why?", model, data), {"llm_provider": "google"})]


# --- listings -------------------------------------------------------------------------------

@pytest.fixture
def listers(monkeypatch):
    calls = []
    for name in ["list_openai_models", "list_gemini_models", "list_ollama_models"]:
        monkeypatch.setattr(a, name, lambda name=name, **kw: calls.append((name, kw)) or [name])
    return calls


@pytest.mark.parametrize("call, expected", [
    (lambda: a.list_models_tool(), ("list_openai_models", {})),
    (lambda: a.list_models("gemini", "gem"), ("list_gemini_models", {"prefix": "gem"})),
    (lambda: a.list_models("google", ""), ("list_gemini_models", {})),
    (lambda: a.list_models("ollama", "llama"), ("list_ollama_models", {"prefix": "llama"})),
    (lambda: a.list_models_tool(" OpenAI ", None), ("list_openai_models", {})),
])
def test_list_models(listers, call, expected):
    assert call() == [expected[0]]
    assert listers == [expected]


def test_list_models_errors(listers, monkeypatch):
    with pytest.raises(ValueError, match="Unsupported provider 'mistral'"):
        a.list_models_tool("mistral")
    with pytest.raises(TypeError, match="Argument 'prefix'"):
        a.list_models_tool("openai", 3)
    assert listers == []
    monkeypatch.setattr(a, "DEFAULT_PROVIDER", "cohere")
    with pytest.raises(ValueError, match="^Unsupported provider: None$"):
        a.list_models(None)
    monkeypatch.setattr(a, "list_openai_models", lambda **kw: ("a", "tuple"))
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        a.list_models("openai")


def test_list_providers(monkeypatch):
    assert a.list_providers_tool() == ["openai", "google", "ollama"]

    class Broken:
        def __iter__(self):
            raise RuntimeError("unreadable")

    monkeypatch.setattr(a, "LLMProvider", Broken())
    assert a.list_providers_tool() == ["openai", "google", "ollama"]


def test_list_methods_is_the_table_itself():
    assert a.list_methods_tool() is a.METHODS and a.list_methods_tool() is a.METHODS


# --- generate and ask tools ---------------------------------------------------------------------

@pytest.mark.parametrize("iterations, passed", [(3.0, 3), (2.9, 2), (True, 1), (7, 7)])
def test_generate_tool_iterations(monkeypatch, iterations, passed):
    seen = []
    monkeypatch.setattr(a, "_generate_with_best_available_backend", lambda *args, **kw: seen.append((args, kw)) or {})
    a.generate_tool("p", "m.mod", "d.dat", iterations=iterations)
    assert seen == [(("p", "m.mod", "d.dat"), {"iterations": passed, "llm_model": None, "provider": None})]
    assert type(seen[0][1]["iterations"]) is int


@pytest.mark.parametrize("call, name", [
    (lambda: a.generate_tool(None, "m", "d"), "prompt"),
    (lambda: a.generate_tool("p", Path("m"), "d"), "model_file"),
    (lambda: a.generate_tool("p", "m", "d", iterations="5"), "iterations"),
    (lambda: a.generate_tool("p", "m", "d", iterations=None), "iterations"),
    (lambda: a.ask_tool("p", "m", None), "data_file"),
    (lambda: a.insight_tool("p", solver=None), "solver"),
])
def test_tool_argument_types(monkeypatch, call, name):
    monkeypatch.setattr(a, "_generate_with_best_available_backend", lambda *args, **kw: pytest.fail("called"))
    monkeypatch.setattr(a, "_ask_for_feedback", lambda *args, **kw: pytest.fail("called"))
    monkeypatch.setattr(a.tempfile, "mkdtemp", lambda **kw: pytest.fail("directory made"))
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call()


# --- insight ---------------------------------------------------------------------------------------

@pytest.fixture
def insight(monkeypatch, tmp_path):
    """The insight tool with its three services replaced by recorders."""
    rec = {"generate": [], "solve": [], "feedback": [], "results": {"status": "OPTIMAL", "objective_value": 4.0},
           "answer": "All good."}

    def generate(prompt, model_path, data_path, **kw):
        rec["generate"].append((prompt, model_path, data_path, kw))
        Path(model_path).write_text("model")
        return {"rounds": 1}

    def solve(model_path, data_path, solver):
        rec["solve"].append((model_path, data_path, solver))
        if isinstance(rec["results"], Exception):
            raise rec["results"]
        return rec["results"]

    def feedback(prompt, model_path, data_path, **kw):
        rec["feedback"].append((prompt, model_path, data_path, kw))
        if isinstance(rec["answer"], Exception):
            raise rec["answer"]
        return rec["answer"]

    monkeypatch.setattr(a, "_generate_with_best_available_backend", generate)
    monkeypatch.setattr(a, "solve", solve)
    monkeypatch.setattr(a, "_ask_for_feedback", feedback)
    monkeypatch.setattr(a.tempfile, "tempdir", str(tmp_path))
    return rec


FEEDBACK_HEAD = ("Translate the following optimization solution into clear, non-technical language for a lay user. "
                 "Include key findings and suggested next steps.\n\nSolution:\n")


def test_insight_defaults(insight):
    out = a.insight_tool("Plan my week.\nTwo lines.")
    assert list(out) == ["model_path", "data_path", "stats", "results", "feedback", "markdown"]
    model, data = Path(out["model_path"]), Path(out["data_path"])
    assert model.parent == data.parent and model.parent.name.startswith("dunmere_") and model.exists()
    assert re.fullmatch(r"gen_vantel_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.mod", model.name)
    assert data.name == model.name[:-4] + ".dat"
    assert insight["generate"] == [("Plan my week.\nTwo lines.", str(model), str(data),
                                    {"iterations": 5, "llm_model": None, "provider": None})]
    assert insight["solve"] == [(str(model), str(data), "scipy")]
    [(prompt, *paths, kw)] = insight["feedback"]
    assert prompt == FEEDBACK_HEAD + json.dumps(insight["results"], indent=2, sort_keys=True)
    assert paths == [str(model), str(data)] and kw == {"llm_model": None, "provider": None}
    assert out["stats"] == {"rounds": 1} and out["results"] is insight["results"] and out["feedback"] == "All good."
    assert out["markdown"] == ("# GenAI Insight\n\n## Problem Description\n\nPlan my week.\nTwo lines.\n\n"
                               "## Insight\n\nAll good.\n")


def test_insight_with_gurobi(insight):
    a.insight_tool("p", "gemini", "m", 2, " GUROBI ")
    assert insight["solve"][0][2] == "gurobi"
    assert insight["generate"][0][3] == {"iterations": 2, "llm_model": "m", "provider": "gemini"}


def test_insight_solve_failure_is_reported(insight):
    insight["results"] = RuntimeError("no solver")
    out = a.insight_tool("p")
    assert out["results"] == {"error": "Error solving generated model: no solver"}
    assert insight["feedback"][0][0] == FEEDBACK_HEAD + '{\n  "error": "Error solving generated model: no solver"\n}'


@pytest.mark.parametrize("quoted, shown", [
    ("x" * 80, "x" * 80),  # the generated model's words, whole up to the cap
    ("y" * 81, "y" * 80 + "..."),
])
def test_insight_error_records_cut_quoted_text(insight, quoted, shown):
    insight["results"] = ValueError(f"Syntax error at or near token '{quoted}'")
    out = a.insight_tool("p")
    assert out["results"] == {"error": f"Error solving generated model: Syntax error at or near token '{shown}'"}


def test_insight_results_with_keys_json_cannot_sort(insight):
    insight["results"] = {"solution": {("a", 1): 1.0, 2: 3.0, "b": [{(1, 2): "x"}]}, "status": "OPTIMAL", 1: "one",
                          "1": "text one"}
    out = a.insight_tool("p")
    sent = json.loads(insight["feedback"][0][0][len(FEEDBACK_HEAD):])
    assert sent == {"solution": {"('a', 1)": 1.0, "2": 3.0, "b": [{"(1, 2)": "x"}]}, "status": "OPTIMAL",
                    "1": "text one", "1 #2": "one"}
    assert out["results"] is insight["results"]


def test_insight_results_that_contain_themselves(insight):
    results = {"status": "OPTIMAL", "history": []}
    results["history"].append(results)
    insight["results"] = results
    a.insight_tool("p")
    sent = json.loads(insight["feedback"][0][0][len(FEEDBACK_HEAD):])
    assert sent == {"history": ["<circular reference>"], "status": "OPTIMAL"}


@pytest.mark.parametrize("answer, summary", [
    (None, "None"),
    ({"feedback": "", "summary": "In short: fine."}, "In short: fine."),
    ({"feedback": "Main text.", "summary": "ignored"}, "Main text."),
    ({"score": 3, "notes": ["a"]}, '{\n  "score": 3,\n  "notes": [\n    "a"\n  ]\n}'),
    ({"summary": ["point one", "point two"]}, '[\n  "point one",\n  "point two"\n]'),
    ({"feedback": {"text": "nested"}}, '{\n  "text": "nested"\n}'),
    (RuntimeError("quota"), '{\n  "error": "Error generating feedback: quota"\n}'),
    (RuntimeError(), '{\n  "error": "Error generating feedback: "\n}'),
])
def test_insight_summary(insight, answer, summary):
    insight["answer"] = answer
    out = a.insight_tool("p")
    assert out["markdown"] == f"# GenAI Insight\n\n## Problem Description\n\np\n\n## Insight\n\n{summary}\n"
    if isinstance(answer, Exception):
        assert out["feedback"] == {"error": f"Error generating feedback: {answer}"}


def test_insight_generation_failure_removes_its_directory(insight, monkeypatch, tmp_path):
    def fail(prompt, model_path, data_path, **kw):
        Path(model_path).write_text("partial")
        raise RuntimeError("provider down")

    monkeypatch.setattr(a, "_generate_with_best_available_backend", fail)
    with pytest.raises(RuntimeError, match="provider down"):
        a.insight_tool("p")
    assert list(tmp_path.iterdir()) == [] and insight["solve"] == []


# --- end to end with the loopback provider ---------------------------------------------------------

@pytest.fixture
def fake(monkeypatch):
    server = FakeProvider().start()
    for name in ["GOOGLE_API_KEY", "VANTEL_LLM_TIMEOUT"]:
        monkeypatch.delenv(name, raising=False)
    for name, value in server.env().items():
        monkeypatch.setenv(name, value)
    yield server
    server.stop()


@pytest.mark.parametrize("provider", ["openai", "gemini", "ollama"])
def test_insight_end_to_end(fake, provider, monkeypatch, tmp_path):
    monkeypatch.setattr(a.tempfile, "tempdir", str(tmp_path))
    fake.replies = [reply(PLAN_BROKEN, PLAN_DATA), reply(PLAN_FIXED, PLAN_DATA), "You earn 40 by making ..."]
    out = a.insight_tool("Plan production of two products.", provider, "some-model", 3)
    assert out["stats"]["status"] == "compiled" and out["stats"]["rounds"] == 2
    assert out["results"]["status"] == "OPTIMAL"
    assert out["results"]["objective_value"] == pytest.approx(PLAN_OPTIMUM)
    assert out["feedback"] == "You earn 40 by making ..." and out["markdown"].endswith("You earn 40 by making ...\n")
    assert Path(out["model_path"]).read_text() == PLAN_FIXED + "\n"
    feedback_request = FakeProvider.messages_of(fake.chat_requests()[-1])[-1][1]
    assert '"objective_value": 40.0' in feedback_request and PLAN_FIXED in feedback_request
