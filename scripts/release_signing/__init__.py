"""The release step of scripts/sign-release: Authenticode signing that Windows accepts, with a
key in a file or a PKCS#11 token, and the checks Windows makes, read with libraries made for
each format: cryptography for certificates and keys, asn1crypto for the signature's CMS and
timestamps, pefile for the program. osslsigncode makes the signature, reaching a token through
its pkcs11 engine, and has the last word on trust."""
