"""Start the "Vantel MCP" server (solve, export, grammar) over standard input and output.

    python -m vantel.dunmere

Print the client configuration of both servers for this installation (the
interpreter's absolute path included), for an editor workspace such as
.vscode/mcp.json ("servers") or for a desktop client ("mcpServers"):

    python -m vantel.dunmere --print-config editor
    python -m vantel.dunmere --print-config desktop
"""

__all__ = ["serve_stdio", "client_config", "main"]

SERVERS = {"Vantel MCP": "vantel.dunmere", "Quillon MCP": "vantel.ashgrove"}
LAYOUTS = ("editor", "desktop")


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
    # No log line of a server, nor anything printed, carries a secret it holds.
    from vantel.genai._strategy_base import redact_server_output

    redact_server_output()
    # The stdio transport writes to sys.stdout: the duplicate.
    sys.stdout = protocol
    from vantel._stdio import serve

    serve(server)


def client_config(layout: str = "editor") -> dict:
    """The client configuration of both servers, started by this interpreter (an absolute path).

    "editor": an editor workspace's file (.vscode/mcp.json), servers under
    "servers" with their transport type, and the OpenAI key asked for once
    and kept by the editor. "desktop": a desktop client's file, servers under
    "mcpServers".
    """
    import os
    import sys

    if layout not in LAYOUTS:
        raise ValueError(f"layout must be one of {', '.join(LAYOUTS)}, got {layout!r}")
    # Not resolved: a virtual environment's interpreter is a link whose own path selects the environment.
    python = os.path.abspath(sys.executable)
    servers = {name: {"command": python, "args": ["-m", module]} for name, module in SERVERS.items()}
    if layout == "desktop":
        return {"mcpServers": servers}
    servers = {name: {"type": "stdio", **entry} for name, entry in servers.items()}
    servers["Quillon MCP"]["env"] = {"OPENAI_API_KEY": "${input:openai-key}"}
    return {"servers": servers,
            "inputs": [{"id": "openai-key", "type": "promptString", "description": "OpenAI API key",
                        "password": True}]}


def main(server_module: str = "vantel._dunmere", argv=None) -> None:
    import argparse
    import json

    parser = argparse.ArgumentParser(
        prog=f"python -m {server_module.replace('._', '.')}",
        description="Serve MCP over standard input and output, or print a client configuration.")
    parser.add_argument("--print-config", nargs="?", const="editor", choices=LAYOUTS, metavar="LAYOUT",
                        help="print the configuration of both servers for this installation: 'editor' "
                             "(.vscode/mcp.json, the default) or 'desktop' (mcpServers), then exit")
    args = parser.parse_args(argv)
    if args.print_config:
        print(json.dumps(client_config(args.print_config), indent=2))
        return
    serve_stdio(server_module)


if __name__ == "__main__":
    main()
