# Collector parsers (collector module).
talvo_fuzz(postfix DEPS talvo_collector)
talvo_fuzz(exim DEPS talvo_collector)
talvo_fuzz(opensmtpd DEPS talvo_collector)
talvo_fuzz(powermta DEPS talvo_collector)
talvo_fuzz(csv_reader DEPS talvo_collector)
