#!/usr/bin/env python3
"""Summarises callgrind profiles of one exchange each.

    callgrind_summary.py LABEL=FILE [LABEL=FILE ...]

For the first profile (one library call) prints, as a table, the inclusive
instruction counts of the steps of the call: the TLS handshake, the
certificate check and the certificate lookup in it, the SSL_CTX set-up,
libcurl's handle set-up, and the library's own code. The library's own code
is the whole call less everything it hands to libcurl: its request building,
answer reading, and the strings and allocations they make. Then compares the
totals of all the profiles.
"""

import re
import sys

LIBRARY_OBJECT = re.compile(r"libKalvexApiDll\.so")
LIBCURL_OBJECT = re.compile(r"libcurl\.so")

# (label, depth, function names whose inclusive counts are added up)
STEPS = [
    ("the whole call: SendSms", 0, ["SendSms"]),
    ("libcurl's transfer: curl_easy_perform", 1, ["curl_easy_perform"]),
    ("TLS handshake: SSL_do_handshake", 2, ["SSL_do_handshake"]),
    ("certificate chain check: X509_verify_cert", 3, ["X509_verify_cert"]),
    ("CA lookup in the hashed directory: X509_STORE_CTX_get_by_subject", 4,
     ["X509_STORE_CTX_get_by_subject"]),
    ("the CA's signature on the server's certificate: X509_verify", 4, ["X509_verify"]),
    ("certificate parsing, server's and CA's: d2i_X509", 3, ["d2i_X509"]),
    ("of which public key decoding: OSSL_DECODER_CTX_new_for_pkey", 4,
     ["OSSL_DECODER_CTX_new_for_pkey"]),
    ("key share: EVP_PKEY_generate", 3, ["EVP_PKEY_generate"]),
    ("key exchange: EVP_PKEY_derive", 3, ["EVP_PKEY_derive"]),
    ("trust store from a CA file: X509_STORE_load_file", 2, ["X509_STORE_load_file"]),
    ("SSL_CTX set-up: SSL_CTX_new_ex", 2, ["SSL_CTX_new_ex"]),
    ("reading the answer: SSL_read", 2, ["SSL_read"]),
    ("libcurl handle set-up and clean-up: curl_easy_init, _setopt, _cleanup, curl_url*, "
     "curl_slist*", 1,
     ["curl_easy_init", "curl_easy_setopt", "curl_easy_cleanup", "curl_easy_getinfo",
      "curl_url", "curl_url_set", "curl_url_cleanup", "curl_slist_append", "curl_slist_free_all"]),
]


class Profile:
    def __init__(self):
        self.total = 0
        self.self_cost = {}  # function -> its own instructions
        self.inclusive = {}  # function -> own + everything it called
        self.objects = {}  # function -> object file
        self.library_to_curl = 0  # instructions of calls from the library into libcurl


def read_profile(path):
    profile = Profile()
    names = {"ob": {}, "fl": {}, "fn": {}}
    kinds = {"ob": "ob", "cob": "ob", "fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl",
             "cfl": "fl", "fn": "fn", "cfn": "fn"}
    current_ob = current_fn = callee_ob = callee_fn = None
    in_call = False

    def name_of(kind, text):
        match = re.match(r"\((\d+)\)(?: (.*))?$", text)
        if not match:
            return text
        table = names[kind]
        if match.group(2) is not None:
            table[match.group(1)] = match.group(2)
        return table.get(match.group(1), "?")

    with open(path, encoding="utf-8", errors="replace") as profile_file:
        for raw in profile_file:
            line = raw.rstrip("\n")
            key, sep, value = line.partition("=")
            if sep and key in kinds:
                name = name_of(kinds[key], value)
                if key == "ob":
                    current_ob = name
                elif key == "fn":
                    current_fn = name
                    callee_ob = None
                    profile.objects.setdefault(current_fn, current_ob)
                elif key == "cob":
                    callee_ob = name
                elif key == "cfn":
                    callee_fn = name
                continue
            if line.startswith("calls="):
                in_call = True
                continue
            if not line or not (line[0].isdigit() or line[0] in "+-*"):
                continue
            fields = line.split()
            cost = int(fields[1]) if len(fields) > 1 else 0
            if in_call:
                in_call = False
                if callee_fn != current_fn:  # recursion is counted once
                    profile.inclusive[current_fn] = profile.inclusive.get(current_fn, 0) + cost
                target_ob = callee_ob if callee_ob is not None else current_ob
                if (LIBRARY_OBJECT.search(current_ob or "") and
                        LIBCURL_OBJECT.search(target_ob or "")):
                    profile.library_to_curl += cost
                callee_ob = None
            else:
                profile.total += cost
                profile.self_cost[current_fn] = profile.self_cost.get(current_fn, 0) + cost
                profile.inclusive[current_fn] = profile.inclusive.get(current_fn, 0) + cost
    return profile


def inclusive_of(profile, name):
    """Largest inclusive count of a function of that name (C++ names carry
    their parameter list; a C name is matched exactly)."""
    best = 0
    for function, cost in profile.inclusive.items():
        if function == name or function.startswith(name + "("):
            best = max(best, cost)
    return best


def print_breakdown(profile):
    call = inclusive_of(profile, "SendSms")
    if call == 0:
        sys.exit("callgrind_summary: no SendSms in the first profile")
    rows = []
    for label, depth, functions in STEPS:
        cost = sum(inclusive_of(profile, name) for name in functions)
        if cost:
            rows.append(("  " * depth + label, cost))
    own = call - profile.library_to_curl
    rows.append(("  the library's own code (all but what it hands to libcurl)", own))
    width = max(len(label) for label, _ in rows)
    print("%-*s  %12s  %6s" % (width, "step of one call (inclusive; a step's own steps are indented)",
                                "instructions", "share"))
    print("-" * (width + 22))
    for label, cost in rows:
        print("%-*s  %12s  %5.1f%%" % (width, label, "{:,}".format(cost), 100.0 * cost / call))


def print_totals(labelled):
    base = labelled[0][1].total
    heading = "one exchange, whole"
    width = max([len(heading)] + [len(label) for label, _ in labelled])
    print("%-*s  %12s  %8s" % (width, heading, "instructions", "vs first"))
    print("-" * (width + 24))
    for label, profile in labelled:
        print("%-*s  %12s  %7.3fx" % (width, label, "{:,}".format(profile.total),
                                     profile.total / base))


def main():
    labelled = []
    for argument in sys.argv[1:]:
        label, sep, path = argument.partition("=")
        if not sep:
            sys.exit(__doc__)
        labelled.append((label, read_profile(path)))
    if not labelled:
        sys.exit(__doc__)
    print_breakdown(labelled[0][1])
    if len(labelled) > 1:
        print()
        print_totals(labelled)


if __name__ == "__main__":
    main()
