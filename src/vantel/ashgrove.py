"""Start the "Quillon MCP" server (generate, ask, insight) over standard input and output.

    python -m vantel.ashgrove

Client configuration (for example .vscode/mcp.json):

    {"servers": {"Quillon MCP": {"type": "stdio", "command": "/path/to/venv/bin/python",
                                 "args": ["-m", "vantel.ashgrove"]}}}

The language-model providers read their keys and base URLs from the
environment (OPENAI_API_KEY, GEMINI_API_KEY, OLLAMA_HOST, ...; see the README).
"""

__all__ = ["main"]


def main() -> None:
    from vantel.dunmere import serve_stdio

    serve_stdio("vantel._ashgrove")


if __name__ == "__main__":
    main()
