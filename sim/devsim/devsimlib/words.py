"""Counts in the rig's sentences, with their noun's (or verb's) number."""


def count(n, one, many):
    """"1 point leaves", "2 points leave": N with ONE when N is 1, else MANY."""
    return f"{n} {one if n == 1 else many}"


# A power cut's next operation at the last point: none, the run having made them all.
NO_NEXT_OPERATION = "none (the last was done)"


_SMALL = ("no", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten")


def spelled(n, one, many):
    """"one stretch", "two stretches", "12 stretches": N in words up to ten."""
    return f"{_SMALL[n] if 0 <= n < len(_SMALL) else n} {one if n == 1 else many}"
