"""RFC 3161 timestamps for a signature, from one of several authorities, each asked with a bound
on the wait and once more after a failure."""

import hashlib
import http.client
import os
import socket
import time
import urllib.error
import urllib.request

from asn1crypto import tsp

from .settings import Refused

LARGEST_REPLY = 1 << 20
PAUSE_BEFORE_RETRY = 2


class NoTimestamp(Exception):
    """Why one authority gave no timestamp."""


def ask(url, signature, timeout):
    """The timestamp token of an authority for the signature's value, which an Authenticode
    timestamp covers."""
    digest = hashlib.sha256(signature).digest()
    nonce = int.from_bytes(os.urandom(8), "big")
    query = tsp.TimeStampReq({
        "version": "v1",
        "message_imprint": {"hash_algorithm": {"algorithm": "sha256"}, "hashed_message": digest},
        "nonce": nonce, "cert_req": True}).dump()
    request = urllib.request.Request(url, data=query, method="POST",
                                     headers={"Content-Type": "application/timestamp-query"})
    deadline = time.monotonic() + timeout
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            reply = b""
            while chunk := answer.read(65536):
                reply += chunk
                if len(reply) > LARGEST_REPLY:
                    raise NoTimestamp("it answered with more than a timestamp")
                if time.monotonic() > deadline:
                    raise socket.timeout
    except urllib.error.HTTPError as error:
        raise NoTimestamp(f"it refused (HTTP {error.code})") from None
    except (socket.timeout, TimeoutError):
        raise NoTimestamp(f"it did not answer within {timeout:g} seconds") from None
    except urllib.error.URLError as error:
        if isinstance(error.reason, (socket.timeout, TimeoutError)):
            raise NoTimestamp(f"it did not answer within {timeout:g} seconds") from None
        reason = getattr(error.reason, "strerror", None) or str(error.reason)
        raise NoTimestamp(f"it could not be reached ({reason})") from None
    except (http.client.HTTPException, OSError) as error:
        raise NoTimestamp(f"the connection failed ({error.__class__.__name__})") from None
    if time.monotonic() > deadline:
        raise NoTimestamp(f"it did not answer within {timeout:g} seconds")
    try:
        response = tsp.TimeStampResp.load(reply, strict=True)
        status = response["status"]["status"].native
        if status not in ("granted", "granted_with_mods"):
            raise NoTimestamp(f"it refused ({status})")
        token = response["time_stamp_token"]
        info = token["content"]["encap_content_info"]["content"].parsed
        imprint = info["message_imprint"]["hashed_message"].native
        answered_nonce = info["nonce"].native
    except NoTimestamp:
        raise
    except (ValueError, TypeError, KeyError, AttributeError):
        raise NoTimestamp("it answered with something that is not a timestamp") from None
    if imprint != digest or answered_nonce != nonce:
        raise NoTimestamp("it answered with a timestamp of something else")
    return token


def timestamp(urls, signature, timeout):
    """The first token that one of the authorities gives, in their order."""
    reasons = []
    for url in urls:
        for attempt in (1, 2):
            try:
                token = ask(url, signature, timeout)
            except NoTimestamp as why:
                reason = str(why)
                if attempt == 1:
                    time.sleep(PAUSE_BEFORE_RETRY)
                continue
            print(f"timestamped by: {url}")
            return token
        reasons.append((url, reason))
    if len(reasons) == 1:
        url, reason = reasons[0]
        raise Refused(f"the timestamp authority at {url} gave no timestamp: {reason}, twice")
    raise Refused("no timestamp authority gave a timestamp: " +
                  "; ".join(f"{url}: {reason}, twice" for url, reason in reasons))
