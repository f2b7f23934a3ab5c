"""The program and its signature, for the checks Windows makes: the PE file read with pefile,
the signature's CMS with asn1crypto."""

import struct

import pefile
from asn1crypto import cms
from cryptography import x509

from .errors import Refused

TIMESTAMPS = {"1.3.6.1.4.1.311.3.3.1", "1.2.840.113549.1.9.6"}  # RFC 3161, and Authenticode's own
SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
PKCS_SIGNED_DATA = 2


def read_program(path):
    """The PE image of a Windows program, and the signature it carries (None when none)."""
    try:
        with open(path, "rb") as file:
            data = file.read()
    except FileNotFoundError:
        raise Refused(f"no file at {path}") from None
    except IsADirectoryError:
        raise Refused(f"{path} is a folder, not a Windows program") from None
    except OSError as error:
        raise Refused(f"cannot read {path}: {error.strerror}") from None
    if not data:
        raise Refused(f"{path} is empty, not a Windows program")
    if not data.startswith(b"MZ"):
        raise Refused(f"{path} is not a Windows program: it has no MZ header")
    try:
        image = pefile.PE(data=data, fast_load=True)
    except pefile.PEFormatError:
        raise Refused(f"{path} is not a Windows program: it has no PE header") from None
    entry = image.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY]
    if entry.VirtualAddress == 0 or entry.Size < 8:
        return data, None
    # The directory holds WIN_CERTIFICATE entries: length, revision, type, then the CMS.
    try:
        length, _, kind = struct.unpack_from("<IHH", data, entry.VirtualAddress)
    except struct.error:
        length, kind = 0, None
    if entry.VirtualAddress + max(length, 8) > len(data):
        raise Refused(f"{path} is cut short: its signature runs past the end of the file")
    if kind != PKCS_SIGNED_DATA:
        raise Refused(f"{path} carries a signature that is not Authenticode's")
    return data, data[entry.VirtualAddress + 8:entry.VirtualAddress + length]


def load_signature(blob, label):
    """The CMS of a signature as a program carries it: DER, with any padding after it."""
    try:
        content = cms.ContentInfo.load(blob, strict=False)
        if content["content_type"].native != "signed_data":
            raise ValueError
        # The parts read later parse now, so that a broken one shows here. The signed content
        # and attributes, Authenticode's own structures, are osslsigncode's to check.
        for info in content["content"]["signer_infos"]:
            for part in ("sid", "digest_algorithm", "signature"):
                info[part].native
        content["content"]["certificates"].native
    except (ValueError, TypeError, KeyError):
        raise Refused(f"{label} carries a signature that cannot be read") from None
    return cms.ContentInfo.load(content.dump())


def signer_info(content):
    infos = content["content"]["signer_infos"]
    if len(infos) != 1:
        raise Refused("the signature has no single signer")
    return infos[0]


def carried_certificates(content):
    return [x509.load_der_x509_certificate(choice.chosen.dump())
            for choice in content["content"]["certificates"] or []
            if choice.name == "certificate"]


def signer_of(content, label):
    """The carried certificate that made the signature, named by its issuer and serial number
    together, as Windows names it (several CAs of one chain may each number from 1)."""
    sid = signer_info(content)["sid"]
    if sid.name != "issuer_and_serial_number":
        raise Refused(f"{label} names its signer by key identifier, which this check does not read")
    issuer, serial = sid.chosen["issuer"], sid.chosen["serial_number"].native
    for choice in content["content"]["certificates"] or []:
        if choice.name != "certificate":
            continue
        tbs = choice.chosen["tbs_certificate"]
        if tbs["serial_number"].native == serial and tbs["issuer"] == issuer:
            return x509.load_der_x509_certificate(choice.chosen.dump())
    raise Refused(f"{label} does not carry the certificate that signed it")


def digest_of(content):
    algorithm = signer_info(content)["digest_algorithm"]["algorithm"]
    return algorithm.dotted, algorithm.native


def is_timestamped(content):
    attributes = signer_info(content)["unsigned_attrs"]
    return any(a["type"].dotted in TIMESTAMPS for a in attributes or [])



def file_version(path):
    """The file version of the program's version block, without a fourth part of 0."""
    image = pefile.PE(data=read_program(path)[0], fast_load=True)
    image.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    if not getattr(image, "VS_FIXEDFILEINFO", None):
        raise Refused(f"{path} has no version block, so its release has no version to be named by")
    high, low = image.VS_FIXEDFILEINFO[0].FileVersionMS, image.VS_FIXEDFILEINFO[0].FileVersionLS
    parts = [high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF]
    return ".".join(map(str, parts if parts[3] else parts[:3]))


def first_difference(path, other):
    """Where two programs first differ, in the order of the file: "the headers", a section
    by its name, or "the signature" (with whatever follows the sections); None when their
    bytes are the same."""
    data, _ = read_program(path)
    theirs, _ = read_program(other)
    if data == theirs:
        return None
    image = pefile.PE(data=data, fast_load=True)
    parts = [("the headers", 0, image.OPTIONAL_HEADER.SizeOfHeaders)]
    for section in sorted(image.sections, key=lambda s: s.PointerToRawData):
        name = section.Name.rstrip(b"\0").decode(errors="replace")
        parts.append((f"the section {name}", section.PointerToRawData,
                      section.PointerToRawData + section.SizeOfRawData))
    parts.append(("the signature", parts[-1][2], max(len(data), len(theirs))))
    for name, start, end in parts:
        if data[start:end] != theirs[start:end]:
            return name
    return "the signature"
