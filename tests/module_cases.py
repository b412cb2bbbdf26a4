"""Cases shared by the module's suites on Python 3 and on Python 2.7 (which
imports this file too, so it keeps to what both read)."""


def takes_exactly(n):
    return "resize_dataset() takes exactly 3 positional arguments (%d given)" % n


MULTIPLE = "resize_dataset() got multiple values for keyword argument '{}'"
UNEXPECTED = "resize_dataset() got an unexpected keyword argument '{}'"
NOT_STRINGS = "resize_dataset() keywords must be strings"

# (id, positional, keywords, error message or None); I, O and S stand for
# in_dir, out_dir and resize_scale's values.
BINDING_CASES = [
    ("three positional", "IOS", {}, None),
    ("empty keyword dict", "IOS", {"__empty__": True}, None),
    ("all keywords", "", {"in_dir": "I", "out_dir": "O", "resize_scale": "S"}, None),
    ("all keywords reordered", "", {"resize_scale": "S", "in_dir": "I", "out_dir": "O"}, None),
    ("one positional", "I", {"resize_scale": "S", "out_dir": "O"}, None),
    ("two positional", "IO", {"resize_scale": "S"}, None),
    ("keyword-only parameters", "IOS", {"jobs": 2, "keep_going": True}, None),
    ("xml_only", "IOS", {"xml_only": True}, None),
    ("quiet", "IOS", {"quiet": True}, None),
    ("quiet is keyword-only", "IOSS", {}, takes_exactly(4)),
    ("shrink_on_load", "IOS", {"shrink_on_load": True}, None),
    ("keyword-only among keywords", "", {"jobs": 0, "in_dir": "I", "out_dir": "O",
                                         "resize_scale": "S"}, None),
    ("no arguments", "", {}, takes_exactly(0)),
    ("one argument", "I", {}, takes_exactly(1)),
    ("two arguments", "IO", {}, takes_exactly(2)),
    ("four arguments", "IOSS", {}, takes_exactly(4)),
    ("four positional and a keyword", "IOSS", {"in_dir": "I"}, takes_exactly(4)),
    ("four positional and a keyword-only", "IOSS", {"jobs": 1}, takes_exactly(4)),
    ("out_dir missing", "", {"in_dir": "I", "resize_scale": "S"}, takes_exactly(1)),
    ("in_dir missing", "", {"out_dir": "O", "resize_scale": "S"}, takes_exactly(0)),
    ("resize_scale missing", "I", {"out_dir": "O"}, takes_exactly(2)),
    ("missing beats keyword-only", "IO", {"jobs": 1}, takes_exactly(2)),
    ("missing beats unexpected", "I", {"bogus": 1, "resize_scale": "S"}, takes_exactly(1)),
    ("missing beats duplicate", "I", {"in_dir": "I", "resize_scale": "S"}, takes_exactly(1)),
    ("in_dir twice", "IOS", {"in_dir": "I"}, MULTIPLE.format("in_dir")),
    ("out_dir twice", "IO", {"out_dir": "O", "resize_scale": "S"}, MULTIPLE.format("out_dir")),
    ("unexpected keyword", "IOS", {"bogus": 1}, UNEXPECTED.format("bogus")),
    ("misspelt keyword-only", "IOS", {"job": 1}, UNEXPECTED.format("job")),
    ("first offending keyword decides", "IO", {"resize_scale": "S", "zzz": 1, "out_dir": "O"},
     UNEXPECTED.format("zzz")),
    ("non-string keyword", "IOS", {1: 2}, NOT_STRINGS),
    ("non-string keyword with a missing parameter", "I", {1: 2}, takes_exactly(1)),
]


def binding_arguments(case, in_dir, out_dir):
    """The positional arguments and keyword dictionary of a binding case."""
    _, positional, keywords, _ = case
    values = {"I": in_dir, "O": out_dir, "S": 0.5}
    args = [values[letter] for letter in positional]
    kwargs = dict((key, values.get(value, value) if isinstance(value, str) else value)
                  for key, value in keywords.items() if key != "__empty__")
    return args, kwargs


def binding_result(case):
    """What a case that binds returns: the skipped samples with keep_going."""
    return [] if case[2].get("keep_going") else None


# (id, value, exception name) for keyword-only values that are refused.
BAD_KEYWORD_VALUES = [
    ("negative jobs", {"jobs": -1}, "ValueError"),
    ("more jobs than the command line takes", {"jobs": 1025}, "ValueError"),
    ("fractional jobs", {"jobs": 1.5}, "TypeError"),
    ("jobs as text", {"jobs": "2"}, "TypeError"),
    ("max_side beside a factor", {"max_side": 100}, "TypeError"),
    ("max_side 0", {"max_side": 0}, "ValueError"),
    ("upscale=False without max_side", {"upscale": False}, "ValueError"),
    ("unknown interpolation", {"interpolation": "bicubic"}, "ValueError"),
    ("interpolation not a string", {"interpolation": 1}, "TypeError"),
    ("quality 0", {"quality": 0}, "ValueError"),
    ("quality 101", {"quality": 101}, "ValueError"),
    ("fractional quality", {"quality": 90.5}, "TypeError"),
    ("negative max_pixels", {"max_pixels": -1}, "ValueError"),
    ("preview not a path", {"preview": 1}, "TypeError"),
    ("preview of no format", {"preview": "sheet.gif"}, "ValueError"),
    ("preview without a suffix", {"preview": "sheet"}, "ValueError"),
    ("shard not a pair", {"shard": 1}, "TypeError"),
    ("shard of three", {"shard": (0, 1, 2)}, "TypeError"),
    ("shard index out of range", {"shard": (4, 4)}, "ValueError"),
    ("shard count 0", {"shard": (0, 0)}, "ValueError"),
    ("fractional shard", {"shard": (0.5, 2)}, "TypeError"),
    ("a keyword name cut by a NUL", {"quality\0junk": 10}, "TypeError"),
    ("an interpolation name cut by a NUL", {"interpolation": "area\0x"}, "ValueError"),
    ("progress not callable", {"progress": 3}, "TypeError"),
    ("progress a name", {"progress": "tqdm"}, "TypeError"),
]
