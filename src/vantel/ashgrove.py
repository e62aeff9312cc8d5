"""Start the "Quillon MCP" server (generate, ask, insight) over standard input and output.

    python -m vantel.ashgrove

`python -m vantel.ashgrove --print-config [editor|desktop]` prints the
client configuration of both servers for this installation (see
vantel.dunmere).

The language-model providers read their keys and base URLs from the
environment (OPENAI_API_KEY, GEMINI_API_KEY, OLLAMA_HOST, ...; see the README).
"""

__all__ = ["main"]


def main(argv=None) -> None:
    from vantel.dunmere import main as start

    start("vantel._ashgrove", argv)


if __name__ == "__main__":
    main()
