talvo_fuzz(address_redact DEPS talvo_hasher)
