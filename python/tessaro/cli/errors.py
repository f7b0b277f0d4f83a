"""The failures the command reports as one line of its own instead of a traceback."""

# Exit statuses: 1 for input the command cannot work with, 2 for a command line it cannot parse (as
# argparse gives), 130 for an interrupt (128 + SIGINT, as shells report it).
EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


class CommandError(Exception):
    """Input the command cannot work with; the message is the whole line the user sees."""

    def __init__(self, message: str, exit_status: int = EXIT_FAILURE) -> None:
        super().__init__(message)
        self.exit_status = exit_status
