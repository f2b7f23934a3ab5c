"""How a run stops: refused, in one line of its own, or interrupted by a signal."""


class Refused(Exception):
    """Why the run stops, in one line of the program's own."""


class Interrupted(BaseException):
    def __init__(self, number):
        super().__init__(number)
        self.number = number
