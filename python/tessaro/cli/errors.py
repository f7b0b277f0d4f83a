"""The failures the command reports as one line of its own instead of a traceback."""

# Exit statuses: 1 for input the command cannot work with, 2 for a command line it cannot parse (as
# argparse gives), 130 for an interrupt and 143 for a request to terminate (128 + SIGINT or SIGTERM, as shells
# report them).
EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130
EXIT_TERMINATED = 143


class Terminated(KeyboardInterrupt):
    """SIGTERM, which ends a run as Ctrl-C does: every half-written output removed on the way out."""


class CommandError(Exception):
    """Input the command cannot work with; the message is the whole line the user sees."""

    def __init__(self, message: str, exit_status: int = EXIT_FAILURE) -> None:
        super().__init__(message)
        self.exit_status = exit_status
