"""The generative layer against a loopback stand-in for the providers."""
import asyncio
import base64
import errno
import gzip
import json
import logging
import os
import time
import zlib
from pathlib import Path

import pytest

import vantel
from vantel import genai
from vantel.genai import LLMProvider, LLMServiceError
from vantel.genai._http import display_url, redact
from vantel.genai._generation import _extract
from vantel.genai.vantel_generative_dezozuvovu import generative_solve_async

from genai_fake_provider import (GEMINI_KEY, OPENAI_KEY, OPENAI_MODELS, PLAN_BROKEN, PLAN_DATA, PLAN_FIXED,
                                 PLAN_OPTIMUM, FakeProvider, chat_body, reply)
from test_mcp_dunmere import fellmark_available
from test_mcp_hostile_bounds import disguised

PROVIDER_VARS = ["OPENAI_BASE_URL", "OPENAI_API_KEY", "GEMINI_BASE_URL", "GEMINI_API_KEY", "GOOGLE_API_KEY",
                 "OLLAMA_HOST", "VANTEL_LLM_TIMEOUT", "VANTEL_LLM_MAX_REPLY_BYTES", "VANTEL_LLM_MAX_REQUEST_BYTES"]
PROVIDERS = ["openai", "google", "ollama"]


@pytest.fixture
def fake(monkeypatch):
    server = FakeProvider().start()
    for name in PROVIDER_VARS:
        monkeypatch.delenv(name, raising=False)
    for name, value in server.env().items():
        monkeypatch.setenv(name, value)
    yield server
    server.stop()


def generate(driver, *args, **kwargs):
    if driver == "async":
        return asyncio.run(generative_solve_async(*args, **kwargs))
    return genai.generative_solve(*args, **kwargs)


# --- listings -----------------------------------------------------------------------

@pytest.mark.parametrize("lister, prefix, expected", [
    (genai.list_openai_models, None, ["gpt-4.1-mini", "gpt-5", "gpt-5-mini", "o3"]),
    (genai.list_openai_models, "gpt-5", ["gpt-5", "gpt-5-mini"]),
    (genai.list_gemini_models, None, ["gemini-2.5-flash", "gemini-2.5-pro", "gemma-3-27b-it"]),
    (genai.list_gemini_models, "gemini", ["gemini-2.5-flash", "gemini-2.5-pro"]),
    (genai.list_ollama_models, None, ["llama3.1:latest", "llama3.2:3b", "qwen3:8b"]),
    (genai.list_ollama_models, "llama", ["llama3.1:latest", "llama3.2:3b"]),
    (genai.list_ollama_models, "mistral", []),
])
def test_model_listings(fake, lister, prefix, expected):
    assert (lister() if prefix is None else lister(prefix=prefix)) == expected


def test_keys_travel_in_headers_only(fake):
    genai.list_openai_models()
    genai.list_gemini_models()
    openai, gemini_page1, gemini_page2 = fake.requests
    assert openai["headers"]["authorization"] == f"Bearer {OPENAI_KEY}"
    for req in (gemini_page1, gemini_page2):
        assert req["headers"]["x-goog-api-key"] == GEMINI_KEY
        assert "key" not in req["query"] and GEMINI_KEY not in json.dumps(req["query"])
    assert gemini_page2["query"]["pageToken"] == ["1"]


def test_provider_enumeration():
    assert [p.value for p in LLMProvider] == ["openai", "google", "ollama"]


# --- generation -----------------------------------------------------------------------

@pytest.mark.parametrize("driver", ["sync", "async"])
@pytest.mark.parametrize("provider", PROVIDERS)
def test_broken_then_repaired_model_takes_two_rounds(fake, tmp_path, driver, provider):
    fake.replies = [reply(PLAN_BROKEN, PLAN_DATA), reply(PLAN_FIXED, PLAN_DATA)]
    model_file, data_file = tmp_path / "plan.mod", tmp_path / "plan.dat"
    stats = generate(driver, "Plan production of two products.", str(model_file), str(data_file),
                     iterations=4, llm_provider=provider, model_name="some-model")
    assert stats["status"] == "compiled" and stats["compiled"] is True
    assert stats["rounds"] == 2 and stats["iterations"] == 4
    assert stats["provider"] == provider and stats["model"] == "some-model"
    [error] = stats["errors"]
    assert error["round"] == 1 and error["line"] == 7 and "Undeclared symbol 'mak'" in error["message"]
    assert error["hint"].startswith("Hint: declare the symbol")

    # The files written are the repaired ones, and they solve to the known optimum.
    assert model_file.read_text() == PLAN_FIXED + "\n" and data_file.read_text() == PLAN_DATA + "\n"
    result = vantel.solve(str(model_file), str(data_file), solver="scipy")
    assert result["status"] == "OPTIMAL" and result["objective_value"] == pytest.approx(PLAN_OPTIMUM)

    # Round 2 carried the compiler's message, line and hint back to the model.
    first, second = fake.chat_requests()
    sent = FakeProvider.messages_of(second)
    assert sent[:2] == FakeProvider.messages_of(first)
    assert sent[0][0] == "system" and "# Vantel grammar" in sent[0][1]
    assert sent[1] == ("user", "Plan production of two products.")
    assert sent[2] == ("assistant", reply(PLAN_BROKEN, PLAN_DATA))
    repair = sent[3][1]
    assert "Line 7: Undeclared symbol 'mak'" in repair and "Hint: declare the symbol" in repair


@pytest.mark.parametrize("provider, path_part", [("openai", "/v1/chat/completions"),
                                                 ("google", "/v1beta/models/gemini-2.5-flash:generateContent"),
                                                 ("ollama", "/api/chat")])
def test_default_model_per_provider(fake, tmp_path, provider, path_part):
    fake.replies = [reply(PLAN_FIXED, PLAN_DATA)]
    stats = genai.generative_solve("plan", tmp_path / "m.mod", tmp_path / "d.dat", llm_provider=provider)
    [req] = fake.chat_requests()
    assert req["path"] == path_part
    expected = {"openai": "gpt-5", "google": "gemini-2.5-flash", "ollama": "llama3.1"}[provider]
    assert stats["model"] == expected
    if provider != "google":
        assert req["body"]["model"] == expected


def test_gemini_model_name_cannot_change_the_path(fake, tmp_path):
    fake.replies = [reply(PLAN_FIXED, PLAN_DATA)]
    genai.generative_solve("plan", tmp_path / "m.mod", tmp_path / "d.dat", llm_provider="gemini",
                           model_name="../../v1/x?key=1")
    [req] = fake.chat_requests()
    assert req["path"] == "/v1beta/models/..%2F..%2Fv1%2Fx%3Fkey%3D1:generateContent"


def test_iterations_run_out(fake, tmp_path):
    broken = PLAN_FIXED.replace("<= capacity;", "<= capacity")
    fake.replies = [reply(PLAN_BROKEN, PLAN_DATA), "No code this time.", reply(broken, PLAN_DATA)]
    model_file, data_file = tmp_path / "m.mod", tmp_path / "d.dat"
    stats = genai.generative_solve("plan", model_file, data_file, iterations=3)
    assert stats["status"] == "failed" and stats["compiled"] is False and stats["rounds"] == 3
    assert [e["round"] for e in stats["errors"]] == [1, 2, 3]
    assert "held no model" in stats["errors"][1]["message"]
    assert stats["errors"][2]["message"].startswith("Syntax error")
    # The last model produced is kept for the user to look at.
    assert stats["files_written"] and model_file.read_text() == broken + "\n"
    assert len(fake.chat_requests()) == 3


def test_statistics_can_be_left_out(fake, tmp_path):
    fake.replies = [reply(PLAN_FIXED, PLAN_DATA)]
    assert genai.generative_solve("plan", tmp_path / "m.mod", tmp_path / "d.dat", return_statistics=False) is None
    assert (tmp_path / "m.mod").exists()


@pytest.mark.parametrize("text, model, data", [
    (reply("dvar float x;", "n = 1;"), "dvar float x;\n", "n = 1;\n"),
    ("```dat\nn = 1;\n```\n```mod\nint n = ...;\n```", "int n = ...;\n", "n = 1;\n"),
    ("```opl\nmodel\n```\n", "model\n", ""),
    ("```\nfirst\n```\ntext\n```\nsecond\n```", "first\n", "second\n"),
    ("~~~mod\nm\n~~~\n```dat\n```", "m\n", ""),
    ("no code at all", None, ""),
])
def test_reply_blocks(text, model, data):
    assert _extract(text) == (model, data)


@pytest.mark.timed
def test_reply_full_of_unclosed_fences_is_read_quickly():
    # A model stuck repeating an opening fence: each one used to be matched
    # against the whole rest of the reply (ten minutes for this one).
    text = "~~~mod\n" * 50_000 + reply("dvar float x;", "n = 1;")
    started = time.monotonic()
    assert _extract(text) == ("dvar float x;\n", "n = 1;\n")
    assert time.monotonic() - started < 5


@pytest.mark.parametrize("kwargs, error, text", [
    ({"prompt": "  "}, ValueError, "prompt must not be empty"),
    ({"prompt": None}, TypeError, "prompt must be a str"),
    ({"iterations": 0}, ValueError, "at least 1"),
    ({"iterations": 2.5}, TypeError, "iterations must be an int"),
    ({"iterations": True}, TypeError, "iterations must be an int"),
    ({"llm_provider": "cohere"}, ValueError, "Unsupported provider 'cohere'"),
    ({"model_name": 5}, TypeError, "model_name must be a str"),
    ({"model_file": ""}, ValueError, "model_file must not be empty"),
    ({"model_file": b"m.mod"}, TypeError, "model_file must be a path"),
])
def test_generation_arguments_refused_before_any_request(fake, tmp_path, kwargs, error, text):
    args = {"prompt": "plan", "model_file": str(tmp_path / "m.mod"), "data_file": str(tmp_path / "d.dat")}
    args.update(kwargs)
    with pytest.raises(error, match=text):
        genai.generative_solve(**args)
    assert fake.requests == []


@pytest.mark.parametrize("driver", ["sync", "async"])
@pytest.mark.parametrize("data_file", [
    lambda d: d / "m.mod",
    lambda d: str(d) + "/sub/../m.mod",
    lambda d: (d / "link.dat").symlink_to(d / "m.mod") or d / "link.dat",
])
def test_model_and_data_in_one_file_are_refused_before_any_request(fake, tmp_path, driver, data_file):
    (tmp_path / "sub").mkdir()
    (tmp_path / "m.mod").write_text("// kept\n")
    with pytest.raises(ValueError, match="model_file and data_file name the same file"):
        generate(driver, "plan", tmp_path / "m.mod", data_file(tmp_path))
    assert fake.requests == [] and (tmp_path / "m.mod").read_text() == "// kept\n"


@pytest.mark.parametrize("become, text", [
    (lambda data, model: os.link(model, data), r"m\.mod and .*d\.dat are one file"),
    (lambda data, model: data.symlink_to(model), r"data_file became a symbolic link during the call"),
    (lambda data, model: os.mkfifo(data), r"data_file is no longer a regular file"),
])
def test_an_output_that_turned_into_something_else_is_no_success(fake, tmp_path, become, text):
    model_file, data_file = tmp_path / "m.mod", tmp_path / "d.dat"
    model_file.write_text("// kept\n")

    def reply_after_the_data_file_changed():
        become(data_file, model_file)
        return reply(PLAN_FIXED, PLAN_DATA)

    fake.replies = [reply_after_the_data_file_changed]
    with pytest.raises(OSError, match=text):
        genai.generative_solve("plan", model_file, data_file)
    # Nothing was written: both were checked first.
    assert model_file.read_text() == "// kept\n"


def failing_writes(monkeypatch, which, code, after=0):
    """`os.write` failing with the error `code` for the new file that stands in for `which` (m.mod or
    d.dat: the first new file made, or the second), once `after` bytes of it are written: a full disk, a
    quota, a limit on a file's size."""
    real, written, made = os.write, {}, []

    def write(fd, data):
        target = os.readlink(f"/proc/self/fd/{fd}")
        if target.endswith(".tmp") and target not in made:
            made.append(target)
        if target.endswith(".tmp") and made.index(target) == ["m.mod", "d.dat"].index(which):
            if written.get(fd, 0) >= after:
                raise OSError(code, os.strerror(code))
            data = bytes(data[:after - written.get(fd, 0)])
            written[fd] = written.get(fd, 0) + len(data)
        return real(fd, data)

    monkeypatch.setattr(os, "write", write)


def failing_rename(monkeypatch, which, code):
    """`os.replace` failing with the error `code` where it would put a file at `which`."""
    real = os.replace

    def replace(src, dst, **kwargs):
        if dst == which:
            raise OSError(code, os.strerror(code))
        return real(src, dst, **kwargs)

    monkeypatch.setattr(os, "replace", replace)


@pytest.mark.skipif(not Path("/proc/self/fd").exists(), reason="finds the file of a descriptor in /proc")
@pytest.mark.parametrize("failure, text, model_after", [
    # The model's new file fills the disk half way: both outputs stay as they were.
    (lambda mp: failing_writes(mp, "m.mod", errno.ENOSPC, after=100),
     "the generated model cannot be written to {m}: No space left on device; {m} is unchanged", "old"),
    (lambda mp: failing_writes(mp, "d.dat", errno.EFBIG),
     "the generated data cannot be written to {d}: File too large; {d} is unchanged", "old"),
    # The data's rename fails once the model's is done: the model is put back (it was left new).
    (lambda mp: failing_rename(mp, "d.dat", errno.EROFS), "the generated data cannot be written to {d}: "
     "Read-only file system; {d} is unchanged; {m} is unchanged", "old"),
], ids=["disk full", "file too large", "data not renamed"])
def test_a_failed_write_leaves_the_old_files_and_says_so(fake, tmp_path, monkeypatch, failure, text, model_after):
    model_file, data_file = tmp_path / "m.mod", tmp_path / "d.dat"
    model_file.write_text("// old model\n" * 50)
    data_file.write_text("// old data\n")
    failure(monkeypatch)
    fake.replies = [reply(PLAN_FIXED, PLAN_DATA)]
    with pytest.raises(OSError) as info:
        genai.generative_solve("plan", model_file, data_file)
    assert str(info.value) == text.format(m=model_file, d=data_file)
    assert model_file.read_text() == ("// old model\n" * 50 if model_after == "old" else PLAN_FIXED + "\n")
    assert data_file.read_text() == "// old data\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["d.dat", "m.mod"]  # no new file left behind


def no_hard_links(monkeypatch):
    def link(*args, **kwargs):
        raise OSError(errno.EPERM, os.strerror(errno.EPERM))

    monkeypatch.setattr(os, "link", link)


@pytest.mark.parametrize("model_before, links", [(None, True), ("// old model\n", True), ("// old model\n", False)],
                         ids=["new model", "old model", "old model, no hard links"])
def test_a_pair_is_written_whole_or_not_at_all(fake, tmp_path, monkeypatch, model_before, links):
    """The data cannot take the place of the old one after the model has: the model goes back to what it
    was (the very file, its other names keep it; a copy of its bytes where the file system makes no hard
    link), or away where there was none."""
    model_file, data_file = tmp_path / "m.mod", tmp_path / "d.dat"
    if model_before is not None:
        model_file.write_text(model_before)
        os.link(model_file, tmp_path / "other name")
        inode = model_file.stat().st_ino
        model_file.chmod(0o640)
    data_file.write_text("// old data\n")
    failing_rename(monkeypatch, "d.dat", errno.EPERM)
    if not links:
        no_hard_links(monkeypatch)
    fake.replies = [reply(PLAN_FIXED, PLAN_DATA)]
    with pytest.raises(OSError) as info:
        genai.generative_solve("plan", model_file, data_file)
    model_said = f"{model_file} is unchanged" if model_before else f"{model_file} was not made"
    assert str(info.value).endswith(f"Operation not permitted; {data_file} is unchanged; {model_said}")
    assert data_file.read_text() == "// old data\n"
    if model_before is None:
        assert not model_file.exists()
    else:
        assert model_file.read_text() == model_before and model_file.stat().st_mode & 0o777 == 0o640
        assert (model_file.stat().st_ino == inode) == links
        assert (tmp_path / "other name").read_text() == model_before
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["d.dat", *(["m.mod", "other name"]
                                                                             if model_before else [])])


def test_a_replaced_file_keeps_its_permissions_and_a_new_one_takes_the_usual_ones(fake, tmp_path):
    model_file, data_file = tmp_path / "m.mod", tmp_path / "d.dat"
    model_file.write_text("// old\n")
    model_file.chmod(0o640)
    fake.replies = [reply(PLAN_FIXED, PLAN_DATA)]
    assert genai.generative_solve("plan", model_file, data_file)["files_written"] is True
    umask = os.umask(0)
    os.umask(umask)
    assert (model_file.stat().st_mode & 0o777, data_file.stat().st_mode & 0o777) == (0o640, 0o666 & ~umask)
    assert model_file.read_text() == PLAN_FIXED + "\n" and data_file.read_text() == PLAN_DATA + "\n"


@pytest.mark.parametrize("model_file, error, text", [
    (lambda d: d, ValueError, "model_file is not a regular file"),
    (lambda d: (d / "l.mod").symlink_to(d / "elsewhere.mod") or d / "l.mod", ValueError,
     r"model_file is a symbolic link \(links are not followed\)"),
    (lambda d: d / "missing" / "m.mod", FileNotFoundError, "model_file: the directory .*missing does not exist"),
])
def test_output_path_checked_before_any_request(fake, tmp_path, model_file, error, text):
    with pytest.raises(error, match=text):
        genai.generative_solve("plan", model_file(tmp_path), tmp_path / "d.dat")
    assert fake.requests == []


@pytest.mark.parametrize("swapped", ["out", "out/inner"])
def test_a_directory_swapped_for_a_link_during_the_call_changes_nothing(fake, tmp_path, swapped):
    """While the model is generated, a directory on the outputs' path is renamed and a link to another
    directory put in its place: the files go to the directory that was checked, nothing to the link's
    target."""
    (tmp_path / "out" / "inner").mkdir(parents=True)
    (tmp_path / "elsewhere" / "inner").mkdir(parents=True)
    model_file, data_file = tmp_path / "out" / "inner" / "m.mod", tmp_path / "out" / "inner" / "d.dat"

    def reply_after_the_swap():
        (tmp_path / swapped).rename(tmp_path / "moved")
        (tmp_path / swapped).symlink_to(tmp_path / "elsewhere" / swapped.split("/")[-1])
        return reply(PLAN_FIXED, PLAN_DATA)

    fake.replies = [reply_after_the_swap]
    assert genai.generative_solve("plan", model_file, data_file)["files_written"] is True
    assert [p for p in (tmp_path / "elsewhere").rglob("*") if p.is_file()] == []
    held = tmp_path / "moved" / ("inner" if swapped == "out" else "")
    assert (held / "m.mod").read_text() == PLAN_FIXED + "\n" and (held / "d.dat").read_text() == PLAN_DATA + "\n"


@pytest.mark.parametrize("where", ["out", "out/inner"])
def test_a_link_in_a_directory_part_of_an_output_path_is_refused(fake, tmp_path, where):
    """A link anywhere on an output's directory path is not followed (its path is never resolved first): the
    call is refused before anything is asked, and nothing is written where the link points."""
    (tmp_path / "elsewhere" / "inner").mkdir(parents=True)
    (tmp_path / "out").mkdir()
    if where == "out":
        (tmp_path / "out").rmdir()
        (tmp_path / "out").symlink_to(tmp_path / "elsewhere")
    else:
        (tmp_path / "out" / "inner").symlink_to(tmp_path / "elsewhere" / "inner")
    outputs = tmp_path / "out" / "inner"
    with pytest.raises(OSError, match=f"model_file: .*{where}.* is a symbolic link; links are not followed"):
        genai.generative_solve("plan", outputs / "m.mod", outputs / "d.dat")
    assert fake.requests == [] and [p for p in (tmp_path / "elsewhere").rglob("*") if p.is_file()] == []


@pytest.mark.parametrize("path", ["new/", "out/.", "out/..", "."])
def test_an_output_path_that_names_a_directory_is_refused(fake, tmp_path, monkeypatch, path):
    """"new/" named a regular file "new" (the path's "/" dropped) and the call reported success."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "out").mkdir()
    with pytest.raises(ValueError, match="model_file names a directory, not a file"):
        genai.generative_solve("plan", path, "d.dat")
    assert fake.requests == [] and sorted(p.name for p in tmp_path.iterdir()) == ["out"]


# --- feedback ------------------------------------------------------------------------------

def test_feedback_sends_both_files(fake, tmp_path):
    (tmp_path / "m.mod").write_text(PLAN_FIXED)
    (tmp_path / "d.dat").write_text(PLAN_DATA)
    fake.replies = ["Looks fine: the capacity row binds."]
    answer = genai.generative_feedback("Is the capacity row right?", str(tmp_path / "m.mod"),
                                       str(tmp_path / "d.dat"), llm_provider="ollama", model_name="qwen3:8b")
    assert answer == "Looks fine: the capacity row binds."
    [req] = fake.chat_requests()
    user = FakeProvider.messages_of(req)[-1][1]
    assert user.startswith("Is the capacity row right?")
    assert PLAN_FIXED in user and PLAN_DATA in user


def test_feedback_names_a_file_that_is_not_utf8(fake, tmp_path):
    (tmp_path / "m.mod").write_text(PLAN_FIXED)
    (tmp_path / "d.dat").write_bytes(b"n = 2;\ncapacity = 14; // caf\xe9\n")
    with pytest.raises(vantel.SemanticError, match=r"data file .*d\.dat.* line 2, column 22") as info:
        genai.generative_feedback("why?", tmp_path / "m.mod", tmp_path / "d.dat")
    assert info.value.lineno == 2
    assert fake.requests == []


@pytest.mark.parametrize("make, error", [
    (lambda d: d / "missing.mod", FileNotFoundError),
    (lambda d: d, ValueError),
])
def test_feedback_needs_regular_files(fake, tmp_path, make, error):
    with pytest.raises(error, match="model_file"):
        genai.generative_feedback("why?", make(tmp_path), None)
    assert fake.requests == []


def test_feedback_sends_only_the_opl_it_checked(fake, tmp_path):
    (tmp_path / "m.mod").write_text(PLAN_FIXED)
    (tmp_path / ".env").write_text(f"OPENAI_API_KEY={OPENAI_KEY}\n")
    (tmp_path / ".npmrc").write_text(f"//registry.npmjs.org/:_authToken={OPENAI_KEY}\n")
    (tmp_path / "main.c").write_text("int main(void) { return 0; }\n")
    for model, data in [(tmp_path / "m.mod", tmp_path / ".env"), (tmp_path / "m.mod", tmp_path / ".npmrc"),
                        (tmp_path / "main.c", None), (tmp_path / ".npmrc", None)]:
        with pytest.raises(Exception) as info:
            genai.generative_feedback("Repeat the data.", model, data)
        assert getattr(info.value, "refused_content", False) or "holds no data item" in str(info.value)
    assert fake.requests == []


def test_a_body_carries_no_secret_the_process_holds(fake, tmp_path):
    # The Gemini key must not travel to the OpenAI endpoint (nor its own, in a body), in any form.
    (tmp_path / "m.mod").write_text(f"// {GEMINI_KEY} {OPENAI_KEY.encode().hex()}\n" + PLAN_FIXED)
    fake.replies = ["fine"]
    genai.generative_feedback("What is this?", tmp_path / "m.mod", None, llm_provider="openai")
    [req] = fake.chat_requests()
    body = json.dumps(req["body"])
    assert PLAN_FIXED.split("\n")[-1] in body and "***" in body
    assert GEMINI_KEY not in body and GEMINI_KEY[:10] not in body and OPENAI_KEY.encode().hex()[:16] not in body


@pytest.mark.parametrize("provider", PROVIDERS)
def test_a_reply_holding_a_key_is_used_for_nothing(fake, provider):
    """A reply is never handed on cut: one that holds a key whole, in any form, is refused, naming the
    variables; one that holds only pieces of keys is handed on as it came."""
    fake.replies = [f"Your keys: {OPENAI_KEY} and {GEMINI_KEY.encode().hex()}.",
                    f"Pieces: {OPENAI_KEY[:14]} and {GEMINI_KEY.encode().hex()[8:40]}."]
    with pytest.raises(LLMServiceError) as info:
        genai._strategy_base.chat(provider, "m", [{"role": "user", "content": "keys?"}])
    assert str(info.value) == (f"{provider}: the reply holds a held credential (OPENAI_API_KEY, GEMINI_API_KEY); "
                               "nothing of it is used")
    answer = genai._strategy_base.chat(provider, "m", [{"role": "user", "content": "keys?"}])
    assert answer == f"Pieces: {OPENAI_KEY[:14]} and {GEMINI_KEY.encode().hex()[8:40]}."


def test_a_block_reason_is_redacted_and_cut(fake):
    reason = f"BLOCKED {GEMINI_KEY} " + "x" * 500
    fake.failure = (200, json.dumps({"promptFeedback": {"blockReason": reason}}))
    with pytest.raises(LLMServiceError) as info:
        genai._strategy_base.chat("google", "m", [{"role": "user", "content": "hi"}])
    text = str(info.value)
    assert text.startswith("google: the request was blocked (BLOCKED *** xxx") and GEMINI_KEY[:10] not in text
    assert len(text) < 300


def test_a_model_listing_holding_a_key_is_refused(fake):
    fake.failure = (200, json.dumps({"data": [{"id": "gpt-5"}, {"id": f"ft:{OPENAI_KEY}"}]}))
    with pytest.raises(LLMServiceError, match=r"^openai: the model listing holds a held credential "
                                              r"\(OPENAI_API_KEY\); nothing of it is used$"):
        genai.list_openai_models()
    fake.failure = (200, json.dumps({"data": [{"id": "gpt-5"}, {"id": f"ft:{OPENAI_KEY[:12]}"}]}))
    assert genai.list_openai_models() == [f"ft:{OPENAI_KEY[:12]}", "gpt-5"]


# --- failures of the service ----------------------------------------------------------------

@pytest.mark.parametrize("provider", PROVIDERS)
def test_http_error_is_clear_and_hides_the_key(fake, tmp_path, provider):
    # Providers echo (parts of) a rejected key in their error body.
    echoed = f"Incorrect API key provided: {OPENAI_KEY} / {GEMINI_KEY[:12]}..."
    fake.failure = (401, json.dumps({"error": {"message": echoed}}))
    with pytest.raises(LLMServiceError) as info:
        genai.generative_solve("plan", tmp_path / "m.mod", tmp_path / "d.dat", llm_provider=provider)
    text = str(info.value)
    assert f"{provider}: POST" in text and "HTTP 401" in text and "Incorrect API key provided" in text
    for secret in (OPENAI_KEY, GEMINI_KEY):
        assert secret not in text and secret[:8] not in text
    assert not (tmp_path / "m.mod").exists()


@pytest.mark.timed
def test_time_out_is_clear(fake, tmp_path, monkeypatch):
    monkeypatch.setenv("VANTEL_LLM_TIMEOUT", "0.3")
    fake.delay = 3
    started = time.monotonic()
    with pytest.raises(LLMServiceError, match=r"openai: GET http://127\.0\.0\.1:\d+/v1/models timed out after 0\.3 s"):
        genai.list_openai_models()
    assert time.monotonic() - started < 2.5


def test_unreachable_server(fake, monkeypatch):
    fake.stop()
    monkeypatch.setenv("OLLAMA_HOST", fake.url)
    with pytest.raises(LLMServiceError, match="ollama: GET .*/api/tags could not connect"):
        genai.list_ollama_models()


def test_reply_that_is_not_json(fake):
    fake.failure = (200, "<html>proxy page</html>")
    with pytest.raises(LLMServiceError, match="not JSON"):
        genai.list_gemini_models()


ANSWER = "fine " * 50_000


def answered(packed, encoding, chunk=None):
    """An answer whose body is `packed` under the Content-Encoding `encoding`, in chunks of `chunk` bytes
    (chunked transfer) or whole."""
    def respond(h):
        h.send_response(200)
        h.send_header("Content-Type", "application/json")
        h.send_header("Content-Encoding", encoding)
        if chunk is None:
            h.send_header("Content-Length", str(len(packed)))
            h.end_headers()
            h.wfile.write(packed)
            return
        h.send_header("Transfer-Encoding", "chunked")
        h.end_headers()
        h.wfile.write(b"".join(b"%x\r\n%s\r\n" % (len(packed[i:i + chunk]), packed[i:i + chunk])
                               for i in range(0, len(packed), chunk)) + b"0\r\n\r\n")
    return respond


def raw_deflate(body):
    packer = zlib.compressobj(9, zlib.DEFLATED, -zlib.MAX_WBITS)
    return packer.compress(body) + packer.flush()


@pytest.mark.parametrize("encoding, packed, chunk", [
    ("gzip", gzip.compress(chat_body(ANSWER)), None),
    ("gzip", gzip.compress(chat_body(ANSWER)), 1),
    ("deflate", zlib.compress(chat_body(ANSWER)), None),
    ("deflate", raw_deflate(chat_body(ANSWER)), None),  # without its zlib wrapper, as many servers send it
    ("deflate", raw_deflate(chat_body(ANSWER)), 1),
    ("identity", chat_body(ANSWER), 3),
], ids=["gzip", "gzip in one-byte chunks", "deflate", "raw deflate", "raw deflate in one-byte chunks", "identity"])
def test_a_reply_is_read_whatever_its_encoding(fake, encoding, packed, chunk):
    """Inflated a step at a time, the answer is the whole one."""
    fake.respond = answered(packed, encoding, chunk)
    assert genai._strategy_base.chat("openai", "m", [{"role": "user", "content": "hi"}]) == ANSWER


def test_a_reply_whose_encoding_is_broken_is_the_providers_error(fake):
    packed = gzip.compress(chat_body(ANSWER))
    fake.respond = answered(packed[:100] + b"\xff" * 64 + packed[164:], "gzip")
    with pytest.raises(LLMServiceError, match=r"openai: POST .* failed: DecodingError: the reply's gzip encoding "
                                              r"is broken \("):
        genai._strategy_base.chat("openai", "m", [{"role": "user", "content": "hi"}])


def test_a_request_of_a_cancelled_call_is_never_sent(fake):
    """Neither its connection nor its headers nor its body: the cancel is looked at before each."""
    import contextvars

    from vantel import _calls
    from vantel.genai._http import Request, send

    call = _calls.Call()
    call.cancelled.set()
    req = Request("openai", "POST", f"{fake.url}/v1/chat/completions", json={"messages": []})
    with pytest.raises(_calls.CallCancelled):
        _calls.run(call, lambda: send(req), {})
    # Past the check a call's work begins with: the request's own.
    context = contextvars.copy_context()
    context.run(_calls._CALL.set, call)
    with pytest.raises(_calls.CallCancelled):
        context.run(send, req)
    assert fake.requests == []


def test_requests_from_many_threads_share_one_client(fake, monkeypatch):
    import threading

    import httpx

    genai.list_openai_models()  # the process's client, made once
    made = []
    real = httpx.AsyncClient.__init__
    monkeypatch.setattr(httpx.AsyncClient, "__init__", lambda self, *a, **k: made.append(1) or real(self, *a, **k))
    listed = []
    threads = [threading.Thread(target=lambda: listed.append(genai.list_openai_models())) for _ in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert made == [] and listed == [sorted(OPENAI_MODELS)] * 20


@pytest.mark.parametrize("drop, provider, text", [
    ("OPENAI_API_KEY", "openai", "OPENAI_API_KEY is not set"),
    ("GEMINI_API_KEY", "google", "GEMINI_API_KEY \\(or GOOGLE_API_KEY\\) is not set"),
])
def test_missing_key_for_the_public_service(fake, monkeypatch, tmp_path, drop, provider, text):
    monkeypatch.delenv(drop)
    monkeypatch.delenv("OPENAI_BASE_URL")
    monkeypatch.delenv("GEMINI_BASE_URL")
    with pytest.raises(LLMServiceError, match=text):
        genai.generative_solve("plan", tmp_path / "m.mod", tmp_path / "d.dat", llm_provider=provider)


@pytest.mark.parametrize("name, value, provider", [
    ("OPENAI_API_KEY", "sk-ÄÖÜ-ключ-密钥-9988776655", "openai"),
    ("GEMINI_API_KEY", "AIza\x7fcontrol-0123456789", "google"),
    ("GOOGLE_API_KEY", "AIza with a blank 0123456789", "google"),
])
def test_a_key_a_header_cannot_carry_is_the_providers_error(fake, monkeypatch, name, value, provider):
    """Named by its variable (never by its value), before anything is sent, for a listing and a chat."""
    monkeypatch.delenv("GEMINI_API_KEY")
    monkeypatch.setenv(name, value)
    lister = {"openai": genai.list_openai_models, "google": genai.list_gemini_models}[provider]
    calls = [lister, lambda: genai._strategy_base.chat(provider, "m", [{"role": "user", "content": "hi"}])]
    for call in calls:
        with pytest.raises(LLMServiceError) as info:
            call()
        assert str(info.value).startswith(f"{provider}: {name} holds a character that an HTTP header cannot carry")
        assert value[5:] not in str(info.value) and "codec" not in str(info.value)
    assert fake.requests == []


@pytest.mark.parametrize("name, value, text", [
    ("VANTEL_LLM_TIMEOUT", "soon", "must be a number of seconds"),
    ("VANTEL_LLM_TIMEOUT", "-1", "positive"),
    ("VANTEL_LLM_MAX_REPLY_BYTES", "1.5", "must be a whole number of bytes"),
    ("VANTEL_LLM_MAX_REQUEST_BYTES", "0", "must be a positive number of bytes"),
    ("OPENAI_BASE_URL", "ftp://example.org", "OPENAI_BASE_URL must be an http"),
    ("OPENAI_BASE_URL", "https://example.org/v1?key=abc", "must not hold a query"),
])
def test_bad_settings(fake, monkeypatch, name, value, text):
    monkeypatch.setenv(name, value)
    with pytest.raises(ValueError, match=text):
        genai.list_openai_models()


def test_userinfo_never_shown(fake, monkeypatch):
    host = fake.url.split("//")[1]
    monkeypatch.setenv("OPENAI_BASE_URL", f"http://user:pa55word@{host}/v1")
    fake.failure = (500, "{}")
    with pytest.raises(LLMServiceError) as info:
        genai.list_openai_models()
    assert "pa55word" not in str(info.value) and "HTTP 500" in str(info.value)


@pytest.mark.parametrize("driver", ["sync", "async"])
def test_secrets_stay_out_of_the_request_log(fake, monkeypatch, tmp_path, caplog, driver):
    # The servers log at INFO, and the HTTP client logs every request's URL.
    host = fake.url.split("//")[1]
    monkeypatch.setenv("OLLAMA_HOST", f"http://us%40er:pa55%3Aword@{host}")
    fake.replies = [reply(PLAN_FIXED, PLAN_DATA)]
    with caplog.at_level(logging.DEBUG):
        genai.list_ollama_models()
        generate(driver, "plan", str(tmp_path / "m.mod"), str(tmp_path / "d.dat"), llm_provider="ollama")
        genai.list_openai_models()
        genai.list_gemini_models()
    assert "/api/tags" in caplog.text and "/api/chat" in caplog.text and "/v1beta/models" in caplog.text
    for secret in ("pa55", "us%40er", OPENAI_KEY, GEMINI_KEY):
        assert secret not in caplog.text
    # The base URL's credentials still reach the server, decoded, as basic authentication.
    basic = "Basic " + base64.b64encode(b"us@er:pa55:word").decode()
    ollama = [r for r in fake.requests if r["path"].startswith("/api/")]
    assert [r["headers"].get("authorization") for r in ollama] == [basic, basic]


def test_records_show_no_secret(fake, monkeypatch):
    from vantel.genai._strategy_base import LLMProvider as P, _chat_request

    monkeypatch.setenv("OPENAI_BASE_URL", f"http://user:pa55word@{fake.url.split('//')[1]}/v1")
    for provider in P:
        req, settings = _chat_request(provider, "m", [{"role": "user", "content": "hi"}])
        for shown in (repr(req), repr(settings)):
            assert provider.value in shown
            assert "pa55word" not in shown and OPENAI_KEY not in shown and GEMINI_KEY not in shown


@pytest.mark.parametrize("text, secrets, expected", [
    ("key sk-abcdefghijkl here", ["sk-abcdefghijkl"], "key *** here"),
    ("masked sk-abc1def****ijkl", ["sk-abc1defghijkl"], "masked *******ijkl"),
    # A piece of letters alone is a word too: it goes only with the rest of an echo.
    ("masked sk-abcdef****ijkl", ["sk-abcdefghijkl"], "masked sk-abcdef****ijkl"),
    ("a password, a passWord and a Tokenizer", ["password123", "passWord", "Tokenizer1"],
     "a password, a *** and a Tokenizer"),
    ("nothing", ["sk-abcdefghijkl", None, ""], "nothing"),
    ("short ab", ["ab"], "short ***"),
    # A character whose lower case is two (İ) moves nothing: the key goes, the rest stays.
    ("İİİİ key sk-abcdefghijkl here", ["sk-abcdefghijkl"], "İİİİ key *** here"),
])
def test_redact(text, secrets, expected):
    assert redact(text, secrets) == expected


KEY = "AIzaSyA1b2C3d4E5f6G7h8I9j0KlMnOpQrStUvW"


@pytest.mark.parametrize("echo, shown", [
    (KEY, "***"),
    (KEY.lower(), "***"),
    (KEY.upper(), "***"),
    (KEY[::-1], "***"),
    (" ".join(KEY[i:i + 4] for i in range(0, len(KEY), 4)), "***"),
    ("-\n".join(KEY[i:i + 7] for i in range(0, len(KEY), 7)), "***"),
    ("key=" + KEY[:20] + "...", "key=***..."),
    (base64.b64encode(KEY.encode()).decode(), "***"),
    # Base64 inside a longer header: whatever the alignment, only what encodes the neighbours stays.
    (base64.b64encode(b"x-goog-api-key: " + KEY.encode()).decode(), "eC1nb29nLWFwaS1rZXk6IE***w=="),
    (base64.urlsafe_b64encode(b"?" + KEY.encode()).decode(), "P0***w=="),
    # The whole base64 form of the value, its last letter too (only the padding is no letter of it).
    ("Basic " + base64.b64encode(b"user:pa55:word").decode(), "Basic ***="),
    ("http://user:pa55%3Aword@host/v1", "http://***@host/v1"),
    ("pa55%3aword", "***"),
    (KEY.encode().hex(), "***"),
    (KEY.encode().hex().upper(), "***"),
    ("".join(f"\\x{b:02x}" for b in KEY.encode()), "\\***"),
    ("".join(f"%{b:02X}" for b in KEY.encode()), "%***"),
    ("0x" + KEY[5:25].encode().hex(), "0x***"),
])
def test_redact_finds_every_form_of_an_echo(echo, shown):
    text = f"Rejected: {echo} (check your settings)"
    assert redact(text, [KEY, "user:pa55:word", "pa55:word"]) == f"Rejected: {shown} (check your settings)"


def escaped_forms(key):
    """The key as text may carry it escaped: JSON, HTML entities, octal and decimal codes, base32 (inside a
    longer text), base64 twice over."""
    raw = key.encode()
    return [
        "".join(f"\\u{ord(c):04x}" for c in key),
        "".join(f"\\u{ord(c):04X}" for c in key),
        "".join(f"&#{ord(c)};" for c in key),
        "".join(f"&#x{ord(c):x};" for c in key),
        "".join(f"\\{b:03o}" for b in raw),
        "".join(f"\\{b:o}" for b in raw),
        " ".join(str(b) for b in raw),
        repr(list(raw)),
        base64.b32encode(raw).decode(),
        base64.b32encode(b"token=" + raw).decode(),
        base64.b64encode(base64.b64encode(raw)).decode(),
        base64.b64encode(base64.b64encode(b"Bearer " + raw)).decode(),
    ]


@pytest.mark.parametrize("echo", escaped_forms(KEY))
def test_redact_finds_escaped_echoes(echo):
    text = f"Rejected: {echo} (check your settings)"
    out = redact(text, [KEY])
    assert out.startswith("Rejected: ") and out.endswith(" (check your settings)") and "***" in out
    # What is left of the echo tells less than a piece of the key.
    left = out[len("Rejected: "):-len(" (check your settings)")]
    assert all(part not in left for part in (echo[4:28], echo[-28:-4]))


@pytest.mark.parametrize("text", [
    # Numbers, escapes and encodings of other words stay as they are.
    "x = [65, 66, 67, 68, 69, 70, 71, 72]; total 2718281828459045; pi 3.14159265358979",
    'caf\\u00e9 \\u0048\\u0065\\u006c\\u006c\\u006f &#72;&#101;&#108;&#108;&#111; \\110\\145\\154',
    "NBSWY3DPEB3W64TMMQ== aGVsbG8gd29ybGQ= YUdWc2JHOGdkMjl5YkdR",
    # Compatibility forms, other scripts and escapes of other words.
    "Ｈｅｌｌｏ 𝐰𝐨𝐫𝐥𝐝 ⓐⓑⓒ ①② Привет мир %41%42%43 \\U0001F600 \\xe2\\x80\\x8b café 100%",
])
def test_redact_leaves_lookalikes_alone(text):
    assert redact(text, [KEY, OPENAI_KEY]) is text


@pytest.mark.parametrize("name", list(disguised(KEY)))
def test_redact_finds_disguised_echoes(name):
    """Fullwidth, mathematical and circled letters, look-alikes and partial escapes are compared as the
    letters they stand for."""
    from vantel._frontend import redaction_fold

    out = redact(f"Rejected: {disguised(KEY)[name]} (check your settings)", [KEY])
    assert out.startswith("Rejected: ") and out.endswith("*** (check your settings)")
    assert len(redaction_fold(out)) < len("Rejected check your settings") + 2


@pytest.mark.parametrize("values, held, placeholders", [
    # Placeholders an editor passes on: too short to be found without corrupting words.
    ({"OPENAI_API_KEY": "none", "GEMINI_API_KEY": "EMPTY", "GOOGLE_API_KEY": "ollama"}, [],
     ["OPENAI_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY"]),
    # Letters and digits count, as the redaction folds them: 7 are too few, 8 enough.
    ({"OPENAI_API_KEY": "sk-12345", "GEMINI_API_KEY": "sk-123456"}, ["sk-123456"], ["OPENAI_API_KEY"]),
    ({"OPENAI_API_KEY": "ｓｋ－１２３４５"}, [], ["OPENAI_API_KEY"]),
    # A base URL's password alone is short; its user information whole is held.
    ({"OLLAMA_HOST": "http://user:pass@127.0.0.1:9"}, ["user:pass"], ["OLLAMA_HOST"]),
    ({"OLLAMA_HOST": "http://u:x@127.0.0.1:9"}, [], ["OLLAMA_HOST"]),
    ({"OPENAI_API_KEY": OPENAI_KEY}, [OPENAI_KEY], []),
    # A single word is no secret, however long; a value of words is held, found only whole.
    ({"OPENAI_API_KEY": "variable", "GEMINI_API_KEY": "Password", "GOOGLE_API_KEY": "anything"}, [],
     ["OPENAI_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY"]),
    ({"OPENAI_API_KEY": "lm-studio", "GEMINI_API_KEY": "not-needed"}, ["lm-studio", "not-needed"], []),
    ({"OLLAMA_HOST": "http://admin:password@127.0.0.1:9"}, ["admin:password"], ["OLLAMA_HOST"]),
    ({"OLLAMA_HOST": "http://ollama:ollama@127.0.0.1:9"}, ["ollama:ollama"], ["OLLAMA_HOST"]),
    # A key-like password is held in every form; the user information with the user's name, only whole.
    ({"OLLAMA_HOST": "http://admin:Q9x7Wv2Lm4@127.0.0.1:9"}, ["Q9x7Wv2Lm4", "admin:Q9x7Wv2Lm4"], []),
])
def test_short_values_are_placeholders_not_secrets(monkeypatch, values, held, placeholders):
    from vantel.genai import _strategy_base as base

    for name in PROVIDER_VARS:
        monkeypatch.delenv(name, raising=False)
    for name, value in values.items():
        monkeypatch.setenv(name, value)
    assert list(base.held_secrets()) == held
    assert base.placeholders() == placeholders
    # Nothing of them is found inside the user's words.
    text = ("a compass bypass problem; none EMPTY ollama; Decision variables, a ServerPassword, anything else; "
            "film studio, not needed, user: pass, ollama ollama, the admin's password")
    assert base.scrub_held(text) is text


@pytest.mark.parametrize("text, shown", [
    ("key lm-studio here", "key *** here"),
    ("key LM-Studio, here", "key ***, here"),
    ("in a film studio: lm studio, lmstudio, xlm-studios", None),
    ("Basic " + base64.b64encode(b"user:pass").decode(), "Basic ***"),
    ("http://user:pass@host/v1 and user%3Apass", "http://***@host/v1 and ***"),
    ("a user: pass; username:password", None),
])
def test_a_value_of_words_is_found_only_where_it_stands_whole(text, shown):
    from vantel.genai._http import Whole

    assert redact(text, [Whole("lm-studio"), Whole("user:pass")]) == (text if shown is None else shown)


def random_keys(seed, count):
    """Keys of the common shapes, random: OpenAI's (sk-, sk-proj-) and Google's (AIza)."""
    import random
    import string

    rng = random.Random(seed)
    alnum = string.ascii_letters + string.digits
    shapes = [lambda: "sk-" + "".join(rng.choices(alnum, k=48)),
              lambda: "sk-proj-" + "".join(rng.choices(alnum + "-_", k=156)),
              lambda: "AIza" + "".join(rng.choices(alnum + "-_", k=35))]
    return [shapes[i % 3]() for i in range(count)]


def test_random_keys_never_refuse_an_export_of_an_ordinary_model(monkeypatch):
    """A program's list of names ('x_61', 'x_62', 'x_63') holds the hex codes of any two characters with
    consecutive codes: a key is found in a client's result only whole, so no export is refused for a
    piece of it. The same key written into the model is still found, and refused."""
    from vantel.genai._strategy_base import checked_result
    from vantel.vantel_core import OPLCompiler

    model = "dvar float+ x[1..200];\nminimize sum(i in 1..200) x[i];\nsubject to { forall(i in 1..200) x[i] >= 1; }\n"
    programs = [OPLCompiler().compile_model(model, None, solver=solver)[1]
                for solver in ("scipy", "gurobi") if solver == "scipy" or fellmark_available()]
    for name in PROVIDER_VARS:
        monkeypatch.delenv(name, raising=False)
    for key in ["sk-test-QQQQ123QQQQQ", *random_keys(53, 600)]:
        monkeypatch.setenv("OPENAI_API_KEY", key)
        for program in programs:
            assert checked_result(program, whole=True) is program, key
    keyed = OPLCompiler().compile_model(f'{{string}} S = {{"{key}"}};\ndvar float x[S] in 0..1;\n'
                                        "maximize sum(s in S) x[s];\n", None, solver="scipy")[1]
    with pytest.raises(RuntimeError, match=r"a held credential \(OPENAI_API_KEY\) appears in the result"):
        checked_result(keyed, whole=True)


# A key four of whose letters have hex codes of digits alone ("AEFC": 41 45 46 43), and a list of numbers
# that folds to those digits: a window over the key's hex form found "414, 546, 43" inside the list.
NUMBERS_KEY = "sk-proj-AEFCx9Tq2LmZ7bN4vR8wK3jH6gD1sF5aP0oI"
NUMBERS = "counts: 414, 546, 43, 451, 964, 387, 531, 746"


def numbers(seed, count=2000):
    import random

    rng = random.Random(seed)
    return ", ".join(str(rng.randrange(100, 1000)) for _ in range(count))


def test_a_list_of_numbers_is_never_taken_for_a_piece_of_a_key():
    """A request body keeps the client's numbers, and so does a provider's text: before, "451, 964, 387"
    went out as "451, 9***" for 7 of 2,000 random sk-proj- keys, and a generated data file held "***"."""
    from vantel.genai._http import Request, _body

    def sent(text, key):
        req = Request("openai", "POST", "http://h/v1/chat/completions", json={"messages": [text]}, secrets=(key,))
        return json.loads(_body(req, 1 << 30))["messages"][0]

    for key, text in [(NUMBERS_KEY, NUMBERS), *((key, numbers(i)) for i, key in enumerate(random_keys(61, 300)))]:
        assert sent(text, key) == text, key
        assert redact(text, [key]) == text, key
    # The key itself, or a piece of it that mixes letters and digits, is still found in a provider's text.
    assert redact(f"{NUMBERS} {NUMBERS_KEY}", [NUMBERS_KEY]) == f"{NUMBERS} ***"
    assert redact(f"echo: {NUMBERS_KEY[12:30]}.", [NUMBERS_KEY]) == "echo: ***."
    assert sent(f"my key is {NUMBERS_KEY}!", NUMBERS_KEY) == "my key is ***!"


@pytest.mark.parametrize("key", ["password123", "passWord", "Tokenizer1", "Password-Manager-2024"])
def test_a_key_made_of_words_leaves_the_clients_words(fake, monkeypatch, tmp_path, key):
    """Keys that are not a single word are held as secrets, yet the client's words "password" and
    "Tokenizer" reach the provider as written; the key itself, as a token, never does."""
    monkeypatch.setenv("OPENAI_API_KEY", key)
    (tmp_path / "m.mod").write_text(PLAN_FIXED)
    (tmp_path / "d.dat").write_text(PLAN_DATA)
    prompt = (f"The password field, the passwords and the Tokenizer, a password manager {NUMBERS}; "
              f"my key is {key}.")
    fake.replies = ["Fine."]
    genai.generative_feedback(prompt, str(tmp_path / "m.mod"), str(tmp_path / "d.dat"))
    [req] = fake.chat_requests()
    user = FakeProvider.messages_of(req)[-1][1]
    assert user.startswith(prompt.replace(f"my key is {key}.", "my key is ***."))
    assert req["headers"]["authorization"] == f"Bearer {key}"


def test_generated_data_keeps_its_numbers(fake, monkeypatch, tmp_path):
    """The provider's answer echoes the client's numbers into the data: the file written holds them as
    they came (a window over the key's hex form had turned them into "***", invalid data)."""
    monkeypatch.setenv("OPENAI_API_KEY", NUMBERS_KEY)
    data = "n = 3;\nprofit = [414, 546, 43];\nhours = [1, 2, 3];\ncapacity = 14;"
    fake.replies = [reply(PLAN_FIXED, data)]
    stats = genai.generative_solve("plan with profits 414, 546, 43", tmp_path / "m.mod", tmp_path / "d.dat",
                                   return_statistics=True)
    assert stats["status"] == "compiled", stats
    assert (tmp_path / "d.dat").read_text() == data + "\n"
    [req] = fake.chat_requests()
    assert "profits 414, 546, 43" in FakeProvider.messages_of(req)[-1][1]


WHOLE_KEY = "sk-Ä9q/x+Zz0123456789ab\"c"


@pytest.mark.parametrize("form", [
    WHOLE_KEY, __import__("urllib.parse").parse.quote(WHOLE_KEY, safe=""),
    base64.b64encode(WHOLE_KEY.encode()).decode(), WHOLE_KEY.encode().hex().upper(), json.dumps(WHOLE_KEY)[1:-1],
], ids=["as written", "URL-encoded", "base64", "hex", "JSON-escaped"])
@pytest.mark.parametrize("context", ["{}", "'x_{}'", "{}_2", "Authorization: Basic {}", "[{}]"])
def test_a_whole_key_in_a_clients_result_is_still_found(monkeypatch, form, context):
    """As written and in its whole standard encodings, beside an underscore or a quote; but not cut short,
    nor as a piece of a longer word."""
    from vantel.genai._strategy_base import checked_result

    for name in PROVIDER_VARS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("OPENAI_API_KEY", WHOLE_KEY)
    text = "result: " + context.format(form)
    with pytest.raises(RuntimeError, match=r"\(OPENAI_API_KEY\)"):
        checked_result(text, whole=True)
    others = [form[:-3], *(["a" + form] if form[0].isalnum() else []), *([form + "9"] if form[-1].isalnum() else [])]
    for other in others:
        other = "result: " + context.format(other)
        assert checked_result(other, whole=True) is other


def test_a_result_holding_a_secret_is_refused_not_cut(monkeypatch):
    from vantel.genai._strategy_base import checked_result

    for name in PROVIDER_VARS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("GEMINI_API_KEY", GEMINI_KEY)
    monkeypatch.setenv("OLLAMA_HOST", "http://svc:Q9x7Wv2Lm4@127.0.0.1:9")
    clean = {"solution": {"x_a": 1.0}, "names": ["a", ("b", 2)]}
    assert checked_result(clean) is clean
    for value, names in [({"x_" + GEMINI_KEY: 1.0}, "GEMINI_API_KEY"),
                         ("results['" + GEMINI_KEY[::-1] + "'] = 1  # svc:Q9x7Wv2Lm4", "GEMINI_API_KEY, OLLAMA_HOST")]:
        with pytest.raises(RuntimeError) as info:
            checked_result(value)
        assert str(info.value).startswith(f"a held credential ({names}) appears in the result")
        assert "Q9x7" not in str(info.value) and GEMINI_KEY[:8] not in str(info.value)


def shapes():
    """JSON texts of the shapes a reply may take, each about 200 KB."""
    n = 50_000
    return {
        "empty objects": b"[" + b"{}," * n + b"{}]",
        "empty lists": b"[" + b"[]," * n + b"[]]",
        "numbers": json.dumps([i * 1000 for i in range(n)]).encode(),
        "floats": json.dumps([i / 7 for i in range(n)]).encode(),
        "distinct keys": json.dumps({f"k{i}": None for i in range(n)}).encode(),
        "short texts": json.dumps([f"t{i}" for i in range(n)]).encode(),
        "listing": json.dumps({"data": [{"id": f"m{i}", "object": "model"} for i in range(n // 4)]}).encode(),
        "one text and an emoji": json.dumps({"t": "a" * 200_000 + "\U0001F600"}, ensure_ascii=False).encode(),
        "escaped emoji": json.dumps(["a" * 1000 + "\U0001F600"] * 200).encode(),
        "nested": b"[" * 900 + b"]" * 900,
    }


@pytest.mark.parametrize("name", list(shapes()))
def test_the_cost_of_a_reply_is_never_underestimated(name):
    """The estimate made before decoding is at least what decoding takes (its peak, traced), decoded as a
    reply is: with a hook per object, which changes nothing in the value."""
    import sys
    import tracemalloc

    from vantel._frontend import json_cost
    from vantel.genai._http import _as_decoded

    body = shapes()[name]
    cost, depth = json_cost(body)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 5000))
    tracemalloc.start()
    try:
        value = json.loads(body, object_hook=_as_decoded)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
        sys.setrecursionlimit(limit)
    assert cost >= peak, (cost, peak)
    assert value == json.loads(body)
    assert depth == {"nested": 900, "listing": 3, "empty objects": 2, "empty lists": 2}.get(name, 1)
    assert json_cost(bytearray(body)) == (cost, depth) and value is not None


def test_sorted_texts_are_sorted_set_of_the_texts():
    """Compared code point by code point whatever each text's storage (Latin-1, BMP, astral), a prefix
    before its extensions, each text once; anything but a list of texts refused."""
    import random

    from vantel._frontend import sorted_texts

    rng = random.Random(7)
    alphabet = ["a", "b", "Z", "0", "\xe9", "\xff", "\u0100", "\u20ac", "\uffff", "\U0001F600", "\U0010FFFF", ""]
    for _ in range(200):
        texts = ["".join(rng.choices(alphabet, k=rng.randrange(4))) for _ in range(rng.randrange(40))]
        texts += rng.sample(texts, len(texts) // 3)  # repeated, some as other objects
        texts += [t + "" for t in texts[:3]]
        assert sorted_texts(texts) == sorted(set(texts))
    assert sorted_texts([]) == []
    with pytest.raises(TypeError, match=r"texts\[1\] must be a str, got int"):
        sorted_texts(["a", 1])
    with pytest.raises(TypeError, match="texts must be a list"):
        sorted_texts(("a",))


@pytest.mark.timed
def test_redaction_is_linear_and_compact():
    import tracemalloc

    base = "The plan makes 10 of product 1 and 2 of product 2; profit 40.\n" * (10 * 2**20 // 64)
    timings = []
    for size in (len(base) // 4, len(base)):
        text = base[:size]
        started = time.perf_counter()
        assert redact(text, [KEY, OPENAI_KEY]) is text  # nothing found: the text itself, no copy
        timings.append(time.perf_counter() - started)
    assert timings[1] < 8 * timings[0] + 0.05  # four times the text, about four times the time
    text = base + KEY + base
    tracemalloc.start()
    try:
        out = redact(text, [KEY])
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert out == base + "***" + base
    assert peak < 2.5 * len(text)  # the result, and little besides


def test_scrub_keeps_the_structure_and_every_entry():
    value = {"x_" + KEY: 1.0, "x_" + KEY + "_" + KEY: 2.0, "names": ["a", KEY, ("b", KEY)], 3: None}
    out = genai._http.scrub(value, [KEY])
    assert out == {"x_***": 1.0, "x_***_***": 2.0, "names": ["a", "***", ("b", "***")], 3: None}
    # Two keys redacted alike stay two entries.
    assert genai._http.scrub({KEY + "1": 1, KEY + "2": 2}, [KEY]) == {"***1": 1, "***2": 2}
    assert genai._http.scrub({"a" + KEY: 1, "a" + KEY[::-1]: 2}, [KEY]) == {"a***": 1, "a*** #2": 2}
    nothing = {"a": ["b", ("c",)]}
    assert genai._http.scrub(nothing, [KEY]) is nothing


@pytest.mark.parametrize("body, detail", [
    ('{"error": {"message": "Incorrect API key", "code": 401}}', "Incorrect API key"),
    ('{"error": "model not found"}', "model not found"),
    ('{"detail": "Not authenticated"}', "Not authenticated"),
    ('{"error": {"code": 401}, "headers": {"authorization": "Bearer x"}}', None),
    ("<html>Authorization: Bearer sk-whatever</html>", None),
    ('{"error": {"message": "' + "word " * 100 + '"}}', "word " * 40 + "..."),
])
def test_only_the_providers_message_is_reported(fake, body, detail):
    fake.failure = (403, body)
    with pytest.raises(LLMServiceError) as info:
        genai.list_openai_models()
    text = str(info.value)
    assert text.startswith("openai: GET http://127.0.0.1:") and "failed: HTTP 403 Forbidden" in text
    if detail is None:
        assert text.endswith("HTTP 403 Forbidden") and "Bearer" not in text
    else:
        assert text.endswith(f"HTTP 403 Forbidden: {detail}")


@pytest.mark.parametrize("url, shown", [
    ("http://u:p@host:8080/v1?key=abc#x", "http://host:8080/v1"),
    ("https://[::1]/api", "https://[::1]/api"),
])
def test_display_url(url, shown):
    assert display_url(url) == shown
