#!/usr/bin/python3
"""Reads a received message with Python's email package, independently of the sender.

mail_report.py MESSAGE ATTACHMENT_OUT prints
    header NAME: VALUE      each top-level header in order, value decoded
    raw NAME: VALUE         the same, as received (unfolded)
    type TYPE               the top-level content type
    part TYPE CHARSET CTE [FILENAME] [DISPOSITION]   each leaf part in order
    body LINE               each line of the text part, decoded (split at CR LF)
    defect WHERE: NAME (TEXT)   each defect the parser found, in a header or a part
and writes the decoded bytes of the first attachment to ATTACHMENT_OUT.
"""
import sys
from email import policy
from email.header import decode_header, make_header
from email.parser import BytesParser

raw = open(sys.argv[1], "rb").read()
message = BytesParser(policy=policy.default).parsebytes(raw)
compat = BytesParser(policy=policy.compat32).parsebytes(raw)
out = []
for name, value in compat.items():
    raw_value = "".join(str(value).splitlines())  # unfolded, as every reader does
    try:
        decoded = str(message.policy.header_factory(name, raw_value))
    except ValueError:  # an address part with an encoded line break, decoded plainly
        decoded = str(make_header(decode_header(raw_value)))
    decoded = decoded.replace("\r", "\\r").replace("\n", "\\n")
    out.append("header %s: %s" % (name, decoded))
for name, value in compat.items():
    out.append("raw %s: %s" % (name, str(value).replace("\r\n", "").replace("\n", "")))
out.append("type " + message.get_content_type())
for part in message.walk():
    if part.is_multipart():
        continue
    fields = [part.get_content_type(), str(part.get_content_charset()),
              str(part.get("Content-Transfer-Encoding"))]
    if part.get_filename():
        fields += [part.get_filename(), str(part.get_content_disposition())]
    out.append("part " + " ".join(fields))
    if part.get_content_type() == "text/plain":
        text = part.get_payload(decode=True).decode(part.get_content_charset())
        for line in text.split("\r\n"):
            out.append("body " + line)
    elif part.get_content_disposition() == "attachment":
        with open(sys.argv[2], "wb") as f:
            f.write(part.get_payload(decode=True))
for index, part in enumerate(message.walk()):
    for defect in part.defects:
        out.append("defect part %d: %s (%s)" % (index, type(defect).__name__, defect))
    for name, value in part.items():
        for defect in getattr(value, "defects", ()):
            out.append("defect %s (part %d): %s (%s)" % (name, index, type(defect).__name__,
                                                         defect))
sys.stdout.write("\n".join(out) + "\n")
