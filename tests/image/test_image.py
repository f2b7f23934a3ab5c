"""The executable as Windows and its tools see it, read with pefile, exiftool and icoutils."""

import os
import pathlib
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

import pefile
from takes_long import takes_long

LAUNCHER = pathlib.Path(os.environ["TOVIK_LAUNCHER"])
WITHOUT_ICON = pathlib.Path(os.environ["TOVIK_LAUNCHER_WITHOUT_ICON"])
SOURCE = pathlib.Path(os.environ["TOVIK_SOURCE_DIR"])
WORK = pathlib.Path(os.environ["TOVIK_IMAGE_WORK"])

WINDOWS_LIBRARIES = {"kernel32.dll", "user32.dll", "shell32.dll", "ole32.dll", "msvcrt.dll"}
SIZE_LIMIT = 20 * 1024
RT_ICON, RT_GROUP_ICON, RT_VERSION = 3, 14, 16
US_ENGLISH = 1033


def resources(pe):
    """{(type, name): [(language, bytes)]} with names as ints or strings."""
    found = {}
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name in kind.directory.entries:
            key = (kind.id, str(name.name) if name.name is not None else name.id)
            for language in name.directory.entries:
                data = pe.get_data(language.data.struct.OffsetToData, language.data.struct.Size)
                found.setdefault(key, []).append((language.id, data))
    return found


class Image(unittest.TestCase):

    def setUp(self):
        self.pe = pefile.PE(str(LAUNCHER))

    def test_is_a_64_bit_gui_program_with_aslr_and_dep(self):
        header = self.pe.OPTIONAL_HEADER
        self.assertEqual(self.pe.FILE_HEADER.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"])
        self.assertEqual(header.Magic, pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS)
        self.assertEqual(header.Subsystem, pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"])
        flags = pefile.DLL_CHARACTERISTICS
        for flag in ("IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE",
                     "IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA",
                     "IMAGE_DLLCHARACTERISTICS_NX_COMPAT"):
            self.assertTrue(header.DllCharacteristics & flags[flag], flag)
        self.assertTrue(self.pe.has_relocs(), "ASLR needs relocations")

    def test_imports_only_windows_known_libraries_and_starts_wide(self):
        # Windows loads these five, and their own imports, from System32 whatever folder the
        # program runs from. Any other library needs protection of its own.
        imports = {entry.dll.decode().lower(): {i.name.decode() for i in entry.imports if i.name}
                   for entry in self.pe.DIRECTORY_ENTRY_IMPORT}
        self.assertEqual(set(imports), WINDOWS_LIBRARIES)
        self.assertFalse(hasattr(self.pe, "DIRECTORY_ENTRY_DELAY_IMPORT"), "no delayed imports")
        self.assertIn("__wgetmainargs", imports["msvcrt.dll"], "the C run time's wide start-up")
        for name in ("SetDefaultDllDirectories", "SetFileAttributesW", "DeleteFileW"):
            self.assertIn(name, imports["kernel32.dll"])

    def test_carries_exactly_the_icon_group_icon_and_version_in_us_english(self):
        found = resources(self.pe)
        self.assertEqual(sorted(found, key=str),
                         sorted([(RT_ICON, 1), (RT_GROUP_ICON, "IDI_APP"), (RT_VERSION, 1)],
                                key=str), "no manifest or anything else")
        for entries in found.values():
            self.assertEqual([language for language, _ in entries], [US_ENGLISH])

    def test_icon_is_one_256_pixel_rgba_png_named_by_its_group(self):
        found = resources(self.pe)
        image = found[(RT_ICON, 1)][0][1]
        self.assertEqual(image[:8], b"\x89PNG\r\n\x1a\n")
        width, height, depth, color_type = struct.unpack(">IIBB", image[16:26])
        self.assertEqual((width, height, depth, color_type), (256, 256, 8, 6))
        group = found[(RT_GROUP_ICON, "IDI_APP")][0][1]
        self.assertEqual(struct.unpack("<HHH", group[:6]), (0, 1, 1))
        self.assertEqual(struct.unpack("<BBBBHHIH", group[6:20]),
                         (0, 0, 0, 0, 1, 32, len(image), 1))

    def test_icoutils_extract_the_same_icon(self):
        with tempfile.TemporaryDirectory() as folder:
            subprocess.run(["wrestool", "-x", "--type=group_icon", "--name=IDI_APP",
                            "-o", folder, str(LAUNCHER)], check=True)
            (icon,) = pathlib.Path(folder).iterdir()
            listing = subprocess.run(["icotool", "-l", str(icon)], capture_output=True,
                                     text=True, check=True).stdout.split()
        self.assertIn("--width=256", listing)
        self.assertIn("--height=256", listing)
        self.assertIn("--bit-depth=32", listing)
        self.assertEqual(listing.count("--icon"), 1)

    def test_version_block_gives_the_names_and_version_1_0_0_in_us_english(self):
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), (0x10000, 0))
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), (0x10000, 0))
        self.assertEqual((fixed.FileFlagsMask, fixed.FileFlags), (0x3F, 0))
        self.assertEqual((fixed.FileOS, fixed.FileType, fixed.FileSubtype), (0x40004, 1, 0))
        tables = [table for info in self.pe.FileInfo[0] if hasattr(info, "StringTable")
                  for table in info.StringTable]
        self.assertEqual([table.LangID for table in tables], [b"040904b0"])
        self.assertEqual(list(tables[0].entries.items()), [
            (b"CompanyName", b"tovik"), (b"FileDescription", b"tovik sources"),
            (b"FileVersion", b"1.0.0"), (b"InternalName", b"tovik-sources"),
            (b"OriginalFilename", b"tovik-sources.exe"), (b"ProductName", b"tovik sources"),
            (b"ProductVersion", b"1.0.0")])
        translations = [var.entry for info in self.pe.FileInfo[0] if hasattr(info, "Var")
                        for var in info.Var]
        self.assertEqual(translations, [{b"Translation": "0x0409 0x04b0"}])

    def test_file_properties_as_exiftool_reads_them(self):
        output = subprocess.run(["exiftool", "-s", "-CompanyName", "-FileDescription",
                                 "-FileVersion", "-ProductName", "-ProductVersion",
                                 str(LAUNCHER)], capture_output=True, text=True, check=True)
        properties = dict(line.split(":", 1) for line in output.stdout.splitlines())
        self.assertEqual({k.strip(): v.strip() for k, v in properties.items()}, {
            "CompanyName": "tovik", "FileDescription": "tovik sources", "FileVersion": "1.0.0",
            "ProductName": "tovik sources", "ProductVersion": "1.0.0"})

    def test_is_small(self):
        size, with_icon = WITHOUT_ICON.stat().st_size, LAUNCHER.stat().st_size
        print(f"\nsize without the icon: {size} bytes ({size / 1024:.1f} KiB); "
              f"with it: {with_icon} bytes ({with_icon / 1024:.1f} KiB)")
        self.assertLessEqual(size, SIZE_LIMIT)
        pe = pefile.PE(str(WITHOUT_ICON))
        self.assertNotIn((RT_ICON, 1), resources(pe), "the measured build must lack the icon")


class Reproducible(unittest.TestCase):

    def build_copy(self, name):
        """Builds the executable from a copy of the source at another path, from nothing."""
        copy = WORK / name / "source-tree"
        shutil.rmtree(copy.parent, ignore_errors=True)
        shutil.copytree(SOURCE, copy, ignore=shutil.ignore_patterns("build", ".git", "__pycache__"))
        for command in (["cmake", "--preset", "windows", "-DBUILD_TESTING=OFF"],
                        ["cmake", "--build", "--preset", "windows", "--target", "tovik-sources",
                         "-j", str(len(os.sched_getaffinity(0)))]):
            subprocess.run(command, cwd=copy, check=True, stdout=subprocess.DEVNULL)
        return (copy / "build" / "windows" / "launcher" / "tovik-sources.exe").read_bytes()

    @takes_long
    def test_two_clean_builds_are_byte_identical(self):
        first = self.build_copy("first")
        time.sleep(2)
        second = self.build_copy("second-build-elsewhere")
        self.assertEqual(first, second)
        self.assertEqual(first, LAUNCHER.read_bytes())
        self.assertNotIn(str(WORK).encode(), first)
        self.assertNotIn(str(SOURCE).encode(), first)


if __name__ == "__main__":
    unittest.main()
