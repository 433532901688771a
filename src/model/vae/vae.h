// The autoencoder interface shared by image and video autoencoders.
#pragma once

class VAE;
