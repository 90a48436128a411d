"""Presigned storage URLs from botocore's query-string signer, as an oracle.

Reads a JSON list of cases on standard input and prints one URL per case.
Each case names: endpoint (scheme://host[:port][/path]), bucket, key,
region, method, access_key_id, secret_access_key, amz_date
(YYYYMMDDTHHMMSSZ), expires and virtual_hosted. The URL is put together
here, independently of the gateway, with urllib.parse.quote; botocore signs
it at the frozen time.
"""
import json
import sys
from urllib.parse import quote, urlsplit, urlunsplit

from botocore.auth import S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


class FrozenS3SigV4QueryAuth(S3SigV4QueryAuth):
    def __init__(self, credentials, region, expires, amz_date):
        super().__init__(credentials, "s3", region, expires=expires)
        self._amz_date = amz_date

    def add_auth(self, request):
        request.context["timestamp"] = self._amz_date
        self._modify_request_before_signing(request)
        canonical_request = self.canonical_request(request)
        string_to_sign = self.string_to_sign(request, canonical_request)
        self._inject_signature_to_request(request, self.signature(string_to_sign, request))


def object_url(case):
    parts = urlsplit(case["endpoint"])
    base = parts.path.rstrip("/")
    key = quote(case["key"], safe="/~")
    if case["virtual_hosted"]:
        netloc = case["bucket"] + "." + parts.netloc
        path = base + "/" + key
    else:
        netloc = parts.netloc
        path = base + "/" + quote(case["bucket"], safe="~") + "/" + key
    return urlunsplit((parts.scheme, netloc, path, "", ""))


def main():
    for case in json.load(sys.stdin):
        credentials = Credentials(case["access_key_id"], case["secret_access_key"])
        signer = FrozenS3SigV4QueryAuth(credentials, case["region"], case["expires"],
                                        case["amz_date"])
        request = AWSRequest(method=case["method"], url=object_url(case))
        signer.add_auth(request)
        print(request.url)


if __name__ == "__main__":
    main()
