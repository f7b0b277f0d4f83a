"""Timestamps that start again part way through a file made to run on, as one timeline.

Files joined end to end (MPEG-TS recordings are often cut and joined so) hold parts whose timestamps each
start again near zero. A player shows the parts one after the other; a muxer refuses timestamps that go back.
Each stream's times are watched: where one goes back, that stream has entered the next part, and every
stream's next part is shifted to begin where everything before it ended, so the parts keep their own timing
and the streams stay together.
"""

from __future__ import annotations

from fractions import Fraction


class Timeline:
    """The shift of each part of a file's timestamps, found as its streams' times come."""

    def __init__(self) -> None:
        # The seconds added to each part's timestamps; part 0 keeps its own.
        self.shifts = [Fraction(0)]
        self._part: dict[int, int] = {}
        self._last: dict[int, Fraction] = {}
        # Where what has been seen so far ends, on the one timeline, in seconds.
        self._end: Fraction | None = None

    def shift(self, stream: int, timestamp: int, time_base, seconds: Fraction = Fraction(0)) -> Fraction:
        """The seconds to add to `timestamp` (of `time_base`; lasting `seconds`) of `stream`, whose timestamps
        are given in the order in which they must run: shown frames, or packets by decoding time."""
        unit = Fraction(time_base.numerator, time_base.denominator)
        time = timestamp * unit
        part = self._part.get(stream, 0)
        last = self._last.get(stream)
        if last is not None and time < last:
            part += 1
            if part == len(self.shifts):
                self.shifts.append((self._end if self._end is not None else last) - time)
            self._part[stream] = part
        self._last[stream] = time
        shift = self.shifts[part]
        ends = time + shift + seconds
        self._end = ends if self._end is None else max(self._end, ends)
        return shift


def shifted(timestamp: int | None, shift: Fraction, time_base) -> int | None:
    """`timestamp` (of `time_base`) moved by `shift` seconds, to the nearest unit."""
    if timestamp is None or not shift:
        return timestamp
    return timestamp + round(shift / Fraction(time_base.numerator, time_base.denominator))
