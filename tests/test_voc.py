"""A root in the full layout of the VOC2012 download (tests/voc_fixture.py):
what a run does with each of its folders and elements, its masks against
OpenCV 4.10's INTER_NEAREST_EXACT (as tests/test_mask.py computes it) and
their palettes or their grey and colour forms, the output read by torchvision's VOC loaders, images under
other names, and entries of Annotations/ that are not annotations."""
import importlib.machinery
import importlib.util
import shutil
import subprocess
import xml.etree.ElementTree as ET

import cv2
import numpy as np
import pytest
from PIL import Image

from conftest import cli_path, module_path, run_cli, tree_bytes
from voc_fixture import (IMAGE_SETS, SAMPLES, make_voc, mask_indices, mask_png, nearest_exact,
                         palette_png, pattern_samples, photo, read_mask_png)

MASK_FOLDERS = ("SegmentationClass", "SegmentationObject")


def scaled(root, out, *options):
    result = run_cli(*options, root, out, "0.5")
    assert result.returncode == 0, result.stderr
    return result


@pytest.fixture
def voc(tmp_path):
    return make_voc(tmp_path / "in" / "VOCdevkit" / "VOC2012")


# What each element of an annotation becomes at 0.5 (40x30 to 20x15): the
# boxes of the object and of its part and its point scaled, the rest kept.
ELEMENTS = [
    ("size/width", "20"), ("size/height", "15"), ("size/depth", "3"),
    ("folder", "VOC2012"), ("filename", "2008_000001.jpg"), ("segmented", "1"),
    ("object/name", "person"),
    ("object/bndbox/xmin", "1"), ("object/bndbox/ymin", "2"),
    ("object/bndbox/xmax", "18"), ("object/bndbox/ymax", "14"),
    ("object/part/name", "head"),
    ("object/part/bndbox/xmin", "4"), ("object/part/bndbox/ymin", "3"),
    ("object/part/bndbox/xmax", "8"), ("object/part/bndbox/ymax", "7"),
    ("object/actions/jumping", "1"),
    ("object/point/x", "6"), ("object/point/y", "5"),
]


def test_each_folder_and_element_of_a_voc_root(voc, tmp_path):
    out = tmp_path / "out"
    result = scaled(voc, out)
    assert result.stderr == "morvane: left as they are: SegmentationClassAug/\n"
    tree = ET.parse(out / "Annotations" / "2008_000001.xml")
    for path, expected in ELEMENTS:
        assert tree.findtext(path) == expected, path
    for name, text in IMAGE_SETS.items():
        assert (out / "ImageSets" / name).read_text() == text, name
    assert not (out / "SegmentationClassAug").exists()
    for base, width, height, masked in SAMPLES:
        size = (width // 2, height // 2)
        with Image.open(out / "JPEGImages" / f"{base}.jpg") as image:
            assert image.size == size, base
        for folder in MASK_FOLDERS:
            mask = out / folder / f"{base}.png"
            assert mask.exists() == masked, mask
            if masked:
                with Image.open(mask) as image:
                    assert (image.mode, image.size) == ("P", size), mask
    # In place, ImageSets and the other folders are left alone, and said nothing of.
    in_place = run_cli(voc, voc, "0.5")
    assert in_place.returncode == 0 and in_place.stderr == ""


# (input size, factor, EXIF orientation of the image): halving, odd sizes,
# enlarging, and an image its decoder turns a quarter clockwise.
MASK_CASES = [((40, 30), "0.5", 1), ((57, 44), "0.37", 1), ((21, 13), "1.7", 1),
              ((40, 30), "0.5", 6)]


@pytest.mark.parametrize("size, factor, orientation", MASK_CASES,
                         ids=lambda case: str(case))
def test_masks_are_resized_as_nearest_exact_and_keep_their_palette(tmp_path, size, factor,
                                                                   orientation):
    width, height = size
    root = tmp_path / "in"
    for folder in ("JPEGImages", "Annotations", *MASK_FOLDERS):
        (root / folder).mkdir(parents=True)
    exif = Image.Exif()
    exif[0x0112] = orientation
    Image.fromarray(photo(width, height, 0)).save(root / "JPEGImages" / "a.jpg",
                                                  exif=exif.tobytes())
    (root / "Annotations" / "a.xml").write_text(
        f"<annotation><size><width>{width}</width><height>{height}</height></size></annotation>")
    indices = mask_indices(width, height, 3)
    transparency = {"SegmentationClass": None, "SegmentationObject": bytes(range(200))}
    for folder in MASK_FOLDERS:
        (root / folder / "a.png").write_bytes(palette_png(indices, transparency[folder]))
    out = tmp_path / "out"
    result = run_cli(root, out, factor)
    assert result.returncode == 0, result.stderr
    with Image.open(out / "JPEGImages" / "a.jpg") as image:
        output_size = image.size
    upright = cv2.rotate(indices, cv2.ROTATE_90_CLOCKWISE) if orientation == 6 else indices
    expected = nearest_exact(upright, output_size)
    for folder in MASK_FOLDERS:
        with Image.open(root / folder / "a.png") as given, Image.open(out / folder / "a.png") as got:
            assert got.mode == "P"
            assert got.getpalette() == given.getpalette()
            assert got.info.get("transparency") == given.info.get("transparency")
            assert np.array_equal(np.asarray(got), expected), folder


# The forms of SegmentationClass and SegmentationObject in a dataset: grey
# class indices with colour-coded instances, at 8 and 16 bits, and alpha.
MASK_FORMS = [((1, np.uint8), (3, np.uint8)), ((1, np.uint16), (4, np.uint16)),
              ((2, np.uint8), (4, np.uint8))]


@pytest.mark.parametrize("forms", MASK_FORMS, ids=lambda forms: "-".join(
    f"{channels}x{np.dtype(dtype).itemsize * 8}" for channels, dtype in forms))
def test_grey_and_colour_masks_are_turned_resized_and_written_in_their_form(tmp_path, forms):
    width, height = 40, 30
    root = tmp_path / "in"
    for folder in ("JPEGImages", "Annotations", *MASK_FOLDERS):
        (root / folder).mkdir(parents=True)
    exif = Image.Exif()
    exif[0x0112] = 6
    Image.fromarray(photo(width, height, 0)).save(root / "JPEGImages" / "a.jpg",
                                                  exif=exif.tobytes())
    (root / "Annotations" / "a.xml").write_text(
        f"<annotation><size><width>{height}</width><height>{width}</height></size></annotation>")
    given = {}
    for folder, (channels, dtype) in zip(MASK_FOLDERS, forms):
        given[folder] = pattern_samples(width, height, channels, dtype, seed=len(folder))
        (root / folder / "a.png").write_bytes(mask_png(given[folder]))
    out = tmp_path / "out"
    result = run_cli(root, out, "0.5")
    assert result.returncode == 0, result.stderr
    for folder in MASK_FOLDERS:
        written, bit_depth, colour_type = read_mask_png(out / folder / "a.png")
        assert (bit_depth, colour_type) == tuple((root / folder / "a.png").read_bytes()[24:26])
        upright = np.rot90(given[folder], k=-1)
        assert np.array_equal(written, nearest_exact(upright, (15, 20))), folder
    check = run_cli("--check", root)
    assert "mask" not in check.stdout, check.stdout


# (what is wrong with the mask, what the run and the check say of it)
BAD_MASKS = [
    ("twice the image's size", "the mask is 80x60 but its image is 40x30: it cannot be aligned"),
    ("not a PNG", "not a PNG file"),
]


@pytest.mark.parametrize("fault, message", BAD_MASKS, ids=[case[0] for case in BAD_MASKS])
def test_a_mask_a_run_cannot_use_fails_its_sample_and_the_check_says_why(voc, tmp_path, fault,
                                                                         message):
    mask = voc / "SegmentationClass" / "2008_000001.png"
    if fault == "not a PNG":
        Image.fromarray(photo(40, 30, 1)).save(mask, format="JPEG")
    else:
        mask.write_bytes(palette_png(mask_indices(80, 60, 1)))
    out = tmp_path / "out"
    result = run_cli("-k", voc, out, "0.5")
    assert result.returncode == 1
    assert f"morvane: cannot decode mask {mask}: {message}" in result.stderr
    assert not (out / "Annotations" / "2008_000001.xml").exists()
    assert not (out / "JPEGImages" / "2008_000001.jpg").exists()
    assert not (out / "SegmentationObject" / "2008_000001.png").exists()
    check = run_cli("--check", voc)
    assert check.returncode == 1
    assert f"2008_000001.xml: cannot decode mask {mask}: {message}" in check.stdout


def test_torchvision_reads_the_output_root(voc, tmp_path):
    datasets = pytest.importorskip("torchvision.datasets",
                                   reason="torchvision is not installed (python3-torchvision)")
    out = tmp_path / "out"
    scaled(voc, out / "VOCdevkit" / "VOC2012")
    detection = datasets.VOCDetection(str(out), year="2012", image_set="train")
    assert len(detection) == 2
    for image, target in detection:
        size = target["annotation"]["size"]
        assert image.size == (int(size["width"]), int(size["height"]))
        part = target["annotation"]["object"][0]["part"]  # one part: not a list
        assert (part["name"], part["bndbox"]["xmax"]) == ("head", "8")
    segmentation = datasets.VOCSegmentation(str(out), year="2012", image_set="val")
    assert len(segmentation) == 1
    image, mask = segmentation[0]
    assert (image.size, mask.mode, mask.size) == ((28, 22), "P", (28, 22))


def test_one_worker_and_many_make_the_same_tree(voc, tmp_path):
    (voc / "JPEGImages" / "2008_000003.jpg").rename(voc / "JPEGImages" / "2008_000003.PNG")
    cv2.imwrite(str(voc / "JPEGImages" / "2008_000003.PNG"), photo(20, 26, 2))
    scaled(voc, tmp_path / "one", "-j", "1")
    scaled(voc, tmp_path / "many", "-j", "4")
    assert tree_bytes(tmp_path / "one") == tree_bytes(tmp_path / "many")


# (file names in JPEGImages, content of each, the output's name and format
# or the run's message); bases have one sample each.
NAMES = [
    ("upper", ["upper.JPG"], "jpg", ("upper.JPG", "jpeg")),
    ("long", ["long.jpeg"], "jpg", ("long.jpeg", "jpeg")),
    ("jpe", ["brief.jpe"], "jpg", ("brief.jpe", "jpeg")),
    ("lossless", ["lossless.png"], "png", ("lossless.png", "png")),
    ("mixed case", ["mixed.Png"], "png", ("mixed.Png", "png")),
    ("bitmap", ["bitmap.bmp"], "png", ("bitmap.bmp", "bmp")),
    ("tiff", ["tagged.tiff"], "png", ("tagged.tiff", "tiff")),
    ("tif", ["short.tif"], "png", ("short.tif", "tiff")),
    ("webp", ["web.webp"], "png", ("web.webp", "webp")),
    ("a PNG named .jpg", ["content.jpg"], "png", ("content.jpg", "jpeg")),
    (".jpg first", ["both.jpg", "both.png"], "jpg", ("both.jpg", "jpeg")),
    ("two others", ["two.png", "two.JPEG"], "png",
     "cannot choose image {jpg}/two.jpg: the sample has 2 images, two.JPEG and two.png; "
     "keep one, or name it two.jpg"),
    ("none", [], "png", "cannot read image {jpg}/none.jpg: No such file or directory"),
    ("another extension", ["other.gif"], "png",
     "cannot read image {jpg}/other.jpg: No such file or directory"),
]

MAGIC = {"jpeg": b"\xff\xd8\xff", "png": b"\x89PNG", "bmp": b"BM", "tiff": b"II*\0",
         "webp": b"RIFF"}


def test_images_under_other_names(tmp_path):
    root = tmp_path / "in"
    (root / "JPEGImages").mkdir(parents=True)
    (root / "Annotations").mkdir()
    image = photo(24, 18, 5)
    for _, files, content, _ in NAMES:
        for name in files:
            encoded = cv2.imencode("." + content, image)[1].tobytes()
            (root / "JPEGImages" / name).write_bytes(encoded)
        base = files[0].split(".")[0] if files else "none"
        (root / "Annotations" / f"{base}.xml").write_text(
            "<annotation><size><width>24</width><height>18</height></size></annotation>")
    out = tmp_path / "out"
    result = run_cli("-k", "-j", "1", root, out, "0.5")
    errors = result.stderr.splitlines()
    expected_image = cv2.resize(image, (12, 9), interpolation=cv2.INTER_LINEAR)
    for case, files, content, expected in NAMES:
        if isinstance(expected, str):
            message = "morvane: " + expected.format(jpg=root / "JPEGImages")
            assert message in errors, case
            continue
        name, kind = expected
        written = (out / "JPEGImages" / name).read_bytes()
        assert written.startswith(MAGIC[kind]), case
        if kind in ("png", "webp", "bmp", "tiff") and content == "png":
            decoded = cv2.imdecode(np.frombuffer(written, np.uint8), cv2.IMREAD_COLOR)
            assert np.array_equal(decoded, expected_image), f"{case}: not lossless"
    assert sorted(p.name for p in (out / "JPEGImages").iterdir()) == sorted(
        expected[0] for _, _, _, expected in NAMES if not isinstance(expected, str))
    assert not (out / "JPEGImages" / "both.png").exists()


LEFT_OUT = "morvane: left out 3 entries of Annotations/ not named .xml or hidden"


def entries_that_are_not_annotations(tmp_path):
    """A Finder's .DS_Store, a list of classes and macOS's AppleDouble file
    of one annotation beside the annotations."""
    root = make_voc(tmp_path / "in")
    (root / "Annotations" / ".DS_Store").write_bytes(b"\0\0\0\1Bud1")
    (root / "Annotations" / "classes.txt").write_text("person\n")
    # An image of its base, so that its annotation is what a run misses.
    shutil.copy(root / "JPEGImages" / f"{SAMPLES[0][0]}.jpg", root / "JPEGImages" / "classes.jpg")
    (root / "Annotations" / f"._{SAMPLES[0][0]}.xml").write_bytes(b"\0\5\26\7\0\2\0\0Mac OS X")
    return root


def test_entries_not_named_xml_say_so_and_xml_only_leaves_them_out(tmp_path):
    root = entries_that_are_not_annotations(tmp_path)
    jpg = root / "JPEGImages"
    every = run_cli("-k", root, tmp_path / "every", "0.5")
    assert every.returncode == 1
    assert (f"morvane: cannot read image {jpg}/.DS_Store.jpg: No such file or directory"
            " (not an .xml file: --xml-only leaves such entries out)") in every.stderr
    assert (f"morvane: cannot read annotation {root}/Annotations/classes.txt: No such file or "
            "directory (read as classes.xml) (not an .xml file: --xml-only leaves such entries "
            "out)") in every.stderr
    assert (f"morvane: cannot read image {jpg}/._{SAMPLES[0][0]}.jpg: No such file or directory"
            " (a hidden entry: --xml-only leaves such entries out)") in every.stderr
    xml_only = run_cli("--xml-only", root, tmp_path / "xml", "0.5")
    assert xml_only.returncode == 0, xml_only.stderr
    assert xml_only.stderr.splitlines() == [LEFT_OUT,
                                            "morvane: left as they are: SegmentationClassAug/"]
    assert [line.split(" ")[0] for line in xml_only.stdout.splitlines()] == ["1/3", "2/3", "3/3"]


def test_the_check_takes_xml_only_and_names_each_entry_as_listed(tmp_path):
    root = entries_that_are_not_annotations(tmp_path)
    every = run_cli("--check", root)
    assert every.returncode == 1
    annotations = root / "Annotations"
    for entry, read in ((".DS_Store", ".DS_Store.xml"), ("classes.txt", "classes.xml")):
        assert (f"{entry}: cannot read annotation {annotations}/{entry}: No such file or "
                f"directory (read as {read})") in every.stdout.splitlines()
    assert ".DS_Store.xml:" not in every.stdout and "classes.xml:" not in every.stdout
    xml_only = run_cli("--check", "--xml-only", root)
    assert (xml_only.returncode, xml_only.stderr) == (0, LEFT_OUT + "\n")
    assert xml_only.stdout.splitlines()[-1].startswith("3 samples checked"), xml_only.stdout


def load_module():
    loader = importlib.machinery.ExtensionFileLoader("morvane", module_path("py3"))
    spec = importlib.util.spec_from_loader("morvane", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def test_the_module_does_the_same_with_xml_only(tmp_path, capsys):
    root = entries_that_are_not_annotations(tmp_path)
    scaled(root, tmp_path / "cli", "--xml-only")
    morvane = load_module()
    assert morvane.resize_dataset(str(root), str(tmp_path / "module"), 0.5, xml_only=True) is None
    assert capsys.readouterr().err.splitlines() == [
        LEFT_OUT, "morvane: left as they are: SegmentationClassAug/"]
    assert tree_bytes(tmp_path / "module") == tree_bytes(tmp_path / "cli")
    with pytest.raises(FileNotFoundError) as failure:
        morvane.resize_dataset(str(root), str(tmp_path / "every"), 0.5)
    assert "(not an .xml file: xml_only=True leaves such entries out)" in failure.value.strerror


def test_shards_at_once_each_copy_image_sets_and_make_the_tree_of_one_run(voc, tmp_path):
    scaled(voc, tmp_path / "one")
    shards = [subprocess.Popen([cli_path(), "--shard", f"{k}/3", str(voc), str(tmp_path / "shards"),
                                "0.5"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
              for k in range(3)]
    for shard in shards:
        _, stderr = shard.communicate()
        assert shard.returncode == 0, stderr
    assert tree_bytes(tmp_path / "shards") == tree_bytes(tmp_path / "one")


def test_a_file_of_another_run_in_annotations_is_no_entry(tmp_path):
    """A shard starting in place leaves a probe in Annotations/ for a
    moment; a shard listing the root then must not take it for a sample."""
    root = make_voc(tmp_path / "in")
    (root / "Annotations" / ".morvane-0123456789abcdef-0-0.probe.tmp").write_bytes(b"")
    for out in (tmp_path / "out", root):
        done = run_cli(root, out, "0.5")
        assert done.returncode == 0, done.stderr
        assert len(done.stdout.splitlines()) == len(SAMPLES)
