# Collector parsers (logs module).
talvo_fuzz(postfix DEPS talvo_logs)
talvo_fuzz(exim DEPS talvo_logs)
talvo_fuzz(opensmtpd DEPS talvo_logs)
talvo_fuzz(powermta DEPS talvo_logs)
talvo_fuzz(csv_reader DEPS talvo_logs)
