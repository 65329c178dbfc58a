/* The attached data of the prebuilt bootstrap that onefile-pack build
   writes executables from: no block is linked in (size 0), so the bootstrap
   finds it in the ".onefile" section that the packer adds to the image. */
const unsigned char onefile_attached_data[8] = {0};
const unsigned long long onefile_attached_data_size = 0;
