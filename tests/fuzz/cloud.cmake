# Cloud pollers' answer decoders and the private key reader (cloud module).
talvo_fuzz(m365_report DEPS talvo_cloud)
talvo_fuzz(gws_activity DEPS talvo_cloud)
talvo_fuzz(rsa_private_key DEPS talvo_cloud)
