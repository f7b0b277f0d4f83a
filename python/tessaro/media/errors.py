"""The failure of a file that cannot be read or written, as one line for the user."""


class MediaError(Exception):
    """A file that cannot be read or written as asked; the message is the whole line a user reads."""


def describe(error: BaseException) -> str:
    """An OS, FFmpeg or Pillow error as a user reads it: its text without the error number and the path,
    which the line that quotes it names already."""
    text = getattr(error, "strerror", None) or str(error)
    if not text:
        return type(error).__name__
    # "Invalid data" reads on as "invalid data"; a name with capitals inside ("HDF5", "TensorRT") stays as it is.
    first_word = text.split(maxsplit=1)[0]
    return text[0].lower() + text[1:] if first_word[1:] == first_word[1:].lower() else text
