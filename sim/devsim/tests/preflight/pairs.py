"""The (device, image) pairs the preflight and the simulated device are compared on.

A pair names what it shows, the code it is meant to show and, where the pair is
about the flash, the outcome it is meant to leave on the partition under test
("written", "partly written", "erased", "untouched", "skipped"). The hand-written
pairs come first; the others are made from a few axes combined here (data size
× bad-block placement, ranges, erase and write failures, image kinds × start
mode × encryption, shared-buffer states).

`writer` marks a pair whose answer needs the preflight to model the writer on the
described chip (its capacity, a range past the partition's end, an erase or a
write that fails): a preflight that does not, disagrees with the device there.
"""

import random
from dataclasses import dataclass, field

ERASE_BLOCK = 0x20000
BOARD = "board.toml"
BOARD_TOOL = "board-tool.toml"


@dataclass
class Pair:
    name: str
    group: str
    device: str  # a description of this folder
    changes: dict  # {section: {key: value}} over it: a description of the pair's own
    image: str  # a manifest of images/, a generated one or "huge"
    code: int | None  # the code the pair is for (None: a run that ends before any)
    outcomes: dict = field(default_factory=dict)  # {mtd: outcome} the pair is for
    writer: bool = False
    axes: dict = field(default_factory=dict)  # the generated pair's axis values


SHM = {"mode": "shared-buffer"}
TOOL_FOLDER = {"files": {"upgrader_tool": "directory"}}

HAND_WRITTEN = [
    Pair("written and skipped", "hand-written", BOARD, {}, "mixed.toml", 0,
         {0: "written", 1: "skipped", 2: "written", 3: "written"}),
    Pair("same version", "hand-written", BOARD, {}, "same.toml", -86, {1: "untouched", 2: "untouched"}),
    Pair("forced over the same version", "hand-written", BOARD, {}, "forced.toml", 0, {1: "written", 3: "written"}),
    Pair("hand-off to the extracted upgrader", "hand-written", BOARD, {}, "handoff.toml", 11, {2: "untouched"}),
    # a /tmp/upgrader_tool there before the run is removed and never started
    Pair("a waiting upgrader is removed, never started", "hand-written", BOARD_TOOL, {}, "forced.toml", 0),
    Pair("an embedded upgrader the device cannot execute", "hand-written", BOARD, {}, "handoff-broken.toml", 11,
         {2: "untouched"}),
    # a folder there is no file unlink can remove: the image's upgrader cannot be
    # extracted fresh, so the image is refused before anything is written
    Pair("a folder at /tmp/upgrader_tool, an image that hands off", "hand-written", BOARD, TOOL_FOLDER,
         "handoff.toml", -101, {2: "untouched", 3: "untouched"}),
    Pair("a folder at /tmp/upgrader_tool, an image that hands off, from the shared buffer", "hand-written", BOARD,
         {**TOOL_FOLDER, "start": SHM}, "handoff.toml", -101, {2: "untouched", 3: "untouched"}),
    Pair("another board's image", "hand-written", BOARD, {}, "wrong-id.toml", -95),
    Pair("not for this MCU", "hand-written", BOARD, {}, "mcu.toml", -72),
    Pair("partition the board does not have", "hand-written", BOARD, {}, "no-mtd.toml", -85),
    # an empty MCU version reads as type 0, for which the image is
    Pair("an empty MCU version", "hand-written", BOARD, {"soc": {"mcu_ver": ""}}, "mcu.toml", 0, {2: "written"}),
    Pair("from the shared buffer", "hand-written", BOARD, {"start": SHM}, "mixed.toml", 0),
    # ends before the validation: the program path and the process lock come before
    # anything else, the image file is looked for after them
    Pair("missing argument file", "hand-written", BOARD, {"start": {"args": ["/tmp/other.rom"]}}, "mixed.toml", -199),
    Pair("missing argument file, program path refused", "hand-written", BOARD,
         {"start": {"program": "/app/bin/upgrader2", "args": ["/tmp/other.rom"]}}, "mixed.toml", None),
    Pair("missing argument file, process lock held", "hand-written", BOARD,
         {"start": {"args": ["/tmp/other.rom"]}, "standins": {"other_upgrader": True}}, "mixed.toml", None),
    Pair("too many arguments", "hand-written", BOARD, {"start": {"args": ["a", "b", "c"]}}, "mixed.toml", -200),
    Pair("an image larger than the buffer", "hand-written", BOARD, {"start": SHM}, "huge", -198),
    # waits that never end: the rig's time-out ends them
    Pair("the producer keeps the buffer lock", "hand-written", BOARD,
         {"start": {**SHM, "timeout": 25}, "standins": {"producer": {"keep_lock": True}}}, "mixed.toml", None),
    Pair("the UI's stop script hangs", "hand-written", BOARD,
         {"scripts": {"killapps_nofcgi": "hang"}, "start": {"timeout": 35}}, "mixed.toml", 0),
]

# Signed images: mixed.toml signed with test keys romtool makes at every run
# (agreement.py), installed from beside the pair's description.
SIGNED = "mixed.toml signed by release"
SIGNED_OTHER = "mixed.toml signed by other"
CHANGED = "mixed.toml signed by release, one byte of mtd2 changed after, checksums right"
SIGNING_KEYS = ["release", "other"]
RELEASE_KEY = {"files": {"release_keys": ["keys/release.pub"]}}
BOTH_KEYS = {"files": {"release_keys": ["keys/release.pub", "keys/other.pub"]}}
WRITTEN = {0: "written", 1: "skipped", 2: "written", 3: "written"}
NOTHING_WRITTEN = {0: "untouched", 1: "untouched", 2: "untouched", 3: "untouched"}


def signed_pairs():
    g = "signed"
    pairs = [
        Pair("signed, its key installed", g, BOARD, RELEASE_KEY, SIGNED, 0, WRITTEN),
        Pair("unsigned, a key installed", g, BOARD, RELEASE_KEY, "mixed.toml", -102, NOTHING_WRITTEN),
        Pair("signed, then one partition byte changed with every checksum right", g, BOARD, RELEASE_KEY, CHANGED,
             -102, NOTHING_WRITTEN),
        Pair("signed by another key", g, BOARD, RELEASE_KEY, SIGNED_OTHER, -102, NOTHING_WRITTEN),
        Pair("two keys installed, signed by the first", g, BOARD, BOTH_KEYS, SIGNED, 0, WRITTEN),
        Pair("two keys installed, signed by the second", g, BOARD, BOTH_KEYS, SIGNED_OTHER, 0, WRITTEN),
        Pair("signed, no key installed", g, BOARD, {}, SIGNED, 0, WRITTEN),
    ]
    # the shared buffer carries the trailer after the image
    shm = {**RELEASE_KEY, "start": SHM}
    pairs += [
        Pair("signed, its key installed, from the shared buffer", g, BOARD, shm, SIGNED, 0, WRITTEN),
        Pair("unsigned, a key installed, from the shared buffer", g, BOARD, shm, "mixed.toml", -102, NOTHING_WRITTEN),
        Pair("signed, then changed, from the shared buffer", g, BOARD, shm, CHANGED, -102, NOTHING_WRITTEN),
        Pair("signed, no key installed, from the shared buffer", g, BOARD, {"start": SHM}, SIGNED, 0, WRITTEN),
    ]
    return pairs


# The flash pairs write one partition, mtd2, of this many blocks (the others as on
# the board); it starts at the chip's block 16.
MTD2_BLOCKS = 4
FLASH_PARTITIONS = [8, 8, MTD2_BLOCKS, 16]
MTD2_START = 16 * ERASE_BLOCK
# The board's own bad block, kept in every flash pair.
BOARD_BAD = [{"mtd": 3, "block": 0}]

# Data sizes: (name, bytes). The blocks a size needs is its bytes rounded up.
SIZES = [
    ("5000 bytes", 5000),
    ("2 whole blocks", 2 * ERASE_BLOCK),
    ("2 blocks and 4 bytes", 2 * ERASE_BLOCK + 4),
    ("4 whole blocks", 4 * ERASE_BLOCK),
]
# Bad blocks of mtd2: (name, blocks).
BAD_PLACEMENTS = [
    ("no bad block", []),
    ("bad first block", [0]),
    ("bad second block", [1]),
    ("bad third block", [2]),
    ("bad last block", [3]),
    ("bad second and third blocks", [1, 2]),
]


def blocks_needed(size):
    return -(-size // ERASE_BLOCK)


def _fit(needed, good):
    if needed < good:
        return "written"
    if needed == good:
        return "written, exact fit"
    if needed == good + 1:
        return "one block short"
    return f"{needed - good} blocks short"


def data_name(size):
    return f"data/mtd2-{size}.bin"


def flash_manifest(size, encrypted=False):
    """An image of one partition, mtd2, of SIZE bytes, newer than the board's."""
    return (f"# mtd2's data, {size} bytes, newer than the installed version.\n"
            "[header]\ndevice_id = 213\nrom_version = \"2.0.0.0\"\n"
            + ("encrypt_type = 1\n" if encrypted else "")
            + f"\n[[partition]]\nid = 2\nversion = \"1.0.0.2\"\nfile = \"{data_name(size)}\"\n")


def _flash_pair(name, group, size, nand, outcome, code=0, writer=False, env=None, axes=None):
    changes = {"nand": {"partitions": FLASH_PARTITIONS, **nand}}
    changes["nand"]["bad_blocks"] = BOARD_BAD + [{"mtd": 2, "block": b} for b in nand.get("bad_blocks", [])]
    if env:
        changes["env"] = env
    return Pair(name, group, BOARD, changes, f"mtd2-{size}.toml", code, {2: outcome}, writer, axes or {})


def size_by_bad_blocks():
    """Each data size on mtd2 with each placement of bad blocks: written while the good
    blocks hold the data (bad ones stepped over), untouched when they do not (nothing is
    erased that cannot be written)."""
    pairs = []
    for size_name, size in SIZES:
        for bad_name, bad in BAD_PLACEMENTS:
            needed, good = blocks_needed(size), MTD2_BLOCKS - len(bad)
            fit = _fit(needed, good)
            short = needed > good
            pairs.append(_flash_pair(f"{size_name}, {bad_name}: {fit}", "size × bad blocks", size,
                                     {"bad_blocks": bad}, "untouched" if short else "written", writer=short,
                                     axes={"size": size, "bad": bad}))
    return pairs


def many_bad_blocks():
    """A partition of mostly bad blocks: 300 of mtd2's 320 (more than nandsim's badblocks=
    string holds), the data in the good ones between them."""
    bad = [b for b in range(320) if b % 16 != 15]
    return [_flash_pair("2 whole blocks, 300 bad blocks of a 320-block mtd2: written", "many bad blocks",
                        2 * ERASE_BLOCK, {"partitions": [8, 8, 320, 16], "bad_blocks": bad}, "written",
                        axes={"size": 2 * ERASE_BLOCK, "bad": len(bad)})]


MTD3_START = MTD2_START + MTD2_BLOCKS * ERASE_BLOCK
MTD3_END = MTD3_START + FLASH_PARTITIONS[3] * ERASE_BLOCK


def _range(blocks):
    """mtd2's range of `blocks`; one past mtd2's end moves the start of mtd3's
    (whose data no flash pair carries) along, as the ranges of a dump never overlap."""
    end = MTD2_START + int(blocks * ERASE_BLOCK)
    ranges = {"mtd2": [MTD2_START, end]}
    if end > MTD3_START:
        ranges["mtd3"] = [end, MTD3_END]
    return {"ranges": ranges}


def ranges():
    """The environment's range for mtd2 shorter than the partition, of a half block
    more, and past the partition's end."""
    # (name, range in blocks, data bytes, code, outcome, needs the writer modelled)
    cases = [
        ("a range of 2 blocks, 5000 bytes: written", 2, 5000, 0, "written", False),
        # the validation holds the data to the range's bytes
        ("a range of 2 blocks, 2 blocks and 4 bytes: refused, larger than the range", 2, 2 * ERASE_BLOCK + 4, -84,
         "untouched", False),
        ("a range of 2.5 blocks, 2 whole blocks: exact fit, the half block left alone", 2.5, 2 * ERASE_BLOCK, 0,
         "written", False),
        # within the range's bytes, but the writer uses its whole blocks only: refused
        # before its first erase
        ("a range of 2.5 blocks, 2 blocks and 4 bytes: one block short, untouched", 2.5, 2 * ERASE_BLOCK + 4, 0,
         "untouched", True),
        # the blocks past the partition's end are left out: never asked about nor stepped over
        ("a range past the partition's end, 2 whole blocks: written, the blocks past the end left out", 6,
         2 * ERASE_BLOCK, 0, "written", False),
        ("a range past the partition's end, 4 whole blocks: written, exact fit of the partition", 6,
         4 * ERASE_BLOCK, 0, "written", True),
        # more than the partition holds: refused before its first erase (-82)
        ("a range past the partition's end, 4 blocks and 4 bytes: untouched", 6, PAST_SIZE, 0,
         "untouched", True),
    ]
    return [_flash_pair(name, "ranges", size, {}, outcome, code=code, writer=writer, env=_range(blocks),
                        axes={"range_blocks": blocks, "size": size})
            for name, blocks, size, code, outcome, writer in cases]


FAILURE_SIZE = 2 * ERASE_BLOCK + 4  # three blocks of data, the fourth block erased after it
PAST_SIZE = MTD2_BLOCKS * ERASE_BLOCK + 4  # one block more than mtd2 holds


def failures():
    """An erase or a page write of mtd2 that fails, in each place of the data and after it."""
    pairs = []
    for block in range(MTD2_BLOCKS):
        where = "after the data" if block == 3 else f"in data block {block}"
        # a failed erase still leaves its block erased
        outcome = "erased" if block == 0 else "written" if block == 3 else "partly written"
        pairs.append(_flash_pair(f"an erase fails {where}: {outcome}", "erase and write failures", FAILURE_SIZE,
                                 {"erase_failures": [{"mtd": 2, "block": block, "after": 0}]}, outcome, writer=True,
                                 axes={"erase_fails": block}))
    for block, page in ((0, 0), (1, 5), (2, 0), (3, 0)):
        # the fourth block is only erased, never written: its weak page is never tried
        where = "after the data" if block == 3 else f"in data block {block}, page {page}"
        # the failing page keeps what was written to it: data is on flash even then
        outcome = "written" if block == 3 else "partly written"
        pairs.append(_flash_pair(f"a page write fails {where}: {outcome}", "erase and write failures", FAILURE_SIZE,
                                 {"write_failures": [{"mtd": 2, "block": block, "page": page, "after": 0}]}, outcome,
                                 writer=block != 3, axes={"write_fails": [block, page]}))
    pairs.append(_flash_pair("a weak block that takes one erase: written", "erase and write failures", FAILURE_SIZE,
                             {"erase_failures": [{"mtd": 2, "block": 1, "after": 1}]}, "written",
                             axes={"erase_fails": 1, "after": 1}))
    return pairs


# The image kinds run in each start mode, plain and encrypted: (name, manifest, code,
# outcomes of the partitions they are about).
KINDS = [
    ("forced over the same version", "forced", 0, {1: "written", 3: "written"}),
    ("same version", "same", -86, {1: "untouched", 2: "untouched"}),
    ("hand-off", "handoff", 11, {2: "untouched"}),
]


def kinds_by_mode():
    """Each image kind from a file and from the shared buffer, plain and encrypted
    (the hand-written pairs cover the plain ones in file mode)."""
    pairs = []
    for kind, manifest, code, outcomes in KINDS:
        for mode in ("file", "shared-buffer"):
            for encrypted in (False, True):
                if mode == "file" and not encrypted:
                    continue
                name = f"{kind}, {'from the shared buffer' if mode != 'file' else 'from a file'}, " \
                       f"{'encrypted' if encrypted else 'plain'}"
                changes = {"start": {"mode": mode}} if mode != "file" else {}
                pairs.append(Pair(name, "kinds × mode × encryption", BOARD, changes,
                                  f"{manifest}{'-encrypted' if encrypted else ''}.toml", code, dict(outcomes),
                                  axes={"kind": manifest, "mode": mode, "encrypted": encrypted}))
    return pairs


def buffer_states():
    """The producer's state word and lock around an accepted and a refused image."""
    failed = 0xFFFFFFFE
    cases = [
        ("buffer in state 0x2a, an accepted image: written", {"state": 0x2A}, "mixed.toml", 0, {2: "written"}),
        ("buffer in state 0x2a, another board's image", {"state": 0x2A}, "wrong-id.toml", -95, {2: "untouched"}),
        ("the producer's state failed, an accepted image: nothing written", {"state": failed}, "mixed.toml", -199,
         {2: "untouched"}),
        ("the producer's state failed, another board's image", {"state": failed}, "wrong-id.toml", -199,
         {2: "untouched"}),
        ("no producer, no shared buffer", False, "mixed.toml", -198, {2: "untouched"}),
        ("the producer keeps the lock, another board's image", {"keep_lock": True}, "wrong-id.toml", None,
         {2: "untouched"}),
    ]
    pairs = []
    for name, producer, image, code, outcomes in cases:
        start = {**SHM, "timeout": 25} if isinstance(producer, dict) and producer.get("keep_lock") else SHM
        pairs.append(Pair(name, "shared-buffer states", BOARD, {"start": start, "standins": {"producer": producer}},
                          image, code, outcomes, axes={"producer": producer}))
    return pairs


def all_pairs():
    return (HAND_WRITTEN + size_by_bad_blocks() + ranges() + failures() + kinds_by_mode() + buffer_states()
            + signed_pairs() + many_bad_blocks())


def generated_manifests(images_dir):
    """{file name: text} of the images the generated pairs name beside those of IMAGES_DIR."""
    manifests = {f"mtd2-{size}.toml": flash_manifest(size) for _, size in SIZES}
    manifests[f"mtd2-{FAILURE_SIZE}.toml"] = flash_manifest(FAILURE_SIZE)
    manifests[f"mtd2-{PAST_SIZE}.toml"] = flash_manifest(PAST_SIZE)
    for _, manifest, _, _ in KINDS:
        text = (images_dir / f"{manifest}.toml").read_text()
        manifests[f"{manifest}-encrypted.toml"] = text.replace("[header]\n", "[header]\nencrypt_type = 1\n", 1)
    return manifests


def generated_data():
    """{file name below data/: bytes} of the generated images."""
    rng = random.Random(9)
    sizes = {size for _, size in SIZES} | {FAILURE_SIZE, PAST_SIZE}
    return {data_name(size).split("/", 1)[1]: rng.randbytes(size) for size in sorted(sizes)}
