"""Start the "Vantel MCP" server (solve, export, grammar) over standard input and output.

    python -m vantel.dunmere

Client configuration (for example .vscode/mcp.json):

    {"servers": {"Vantel MCP": {"type": "stdio", "command": "/path/to/venv/bin/python",
                                "args": ["-m", "vantel.dunmere"]}}}
"""

__all__ = ["serve_stdio", "main"]


def serve_stdio(server_module: str) -> None:
    """Serve the `mcp` server of `server_module` over stdio, keeping standard output for the protocol.

    Generated programs and solvers print progress, and native code writes to
    file descriptor 1 directly. The transport gets a private duplicate of
    descriptor 1; descriptor 1 itself then points at standard error, so any
    other output ends up there instead of in the protocol stream.
    """
    import importlib
    import os
    import sys

    sys.stdout.flush()
    protocol = os.fdopen(os.dup(1), "w", encoding="utf-8")
    os.dup2(2, 1)
    # Loaded while everything written to standard output lands on stderr.
    server = importlib.import_module(server_module).mcp
    # The stdio transport writes to sys.stdout's binary buffer: the duplicate.
    sys.stdout = protocol
    server.run()


def main() -> None:
    serve_stdio("vantel._dunmere")


if __name__ == "__main__":
    main()
