#!/usr/bin/env python3
"""Prints the mails of a maildir, one block per mail sorted by subject, so the
C host test can compare them: headers, then each MIME part with its type,
transfer encoding, file name and decoded payload (repr), marking a payload
that equals one of the files given after the folder with =FILE<n>."""
import mailbox
import sys

files = [open(path, "rb").read() for path in sys.argv[2:]]
mails = sorted(mailbox.Maildir(sys.argv[1], create=False), key=lambda m: m["Subject"] or "")
for mail in mails:
    print(f"subject={mail['Subject']!r} to={mail['To']!r} from={mail['From']!r} date={bool(mail['Date'])}")
    for part in mail.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True) or b""
        mark = "".join(f" =FILE{i}" for i, data in enumerate(files) if payload == data)
        print(f"  part {part.get_content_type()} {part.get('Content-Transfer-Encoding', '-')} "
              f"name={part.get_param('name')} disp={part.get('Content-Disposition', '-')}{mark} "
              f"data={payload.decode('latin-1')!r}")
